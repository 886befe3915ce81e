# Calls between the files of R/: which file's functions call which, and the
# circles among files. Run from the package root:
#   Rscript tools/callgraph.R            # circles, and the largest functions
#   Rscript tools/callgraph.R edges      # every file-to-file call
files <- list.files("R", pattern = "[.]R$", full.names = TRUE)
defs <- list()
for (f in files) {
  env <- new.env()
  exprs <- parse(f, keep.source = TRUE)
  srcs <- attr(exprs, "srcref")
  src <- readLines(f)
  for (k in seq_along(exprs)) {
    e <- exprs[[k]]
    first <- srcs[[k]][1L]
    if (is.call(e) && identical(e[[1]], as.name("<-")) && is.name(e[[2]]) &&
        is.call(e[[3]]) && identical(e[[3]][[1]], as.name("function"))) {
      # a comment right above it, or as its first line, says why it is long
      open <- first - 1L + which(grepl("[{]\\s*$", src[first:length(src)]))[1L]
      said <- (first > 1L && grepl("^\\s*#[^']", src[first - 1L])) ||
        grepl("^\\s*#", src[open + 1L])
      defs[[as.character(e[[2]])]] <- list(file = basename(f), fun = eval(e[[3]], env),
                                           lines = length(deparse(e[[3]])),
                                           args = length(e[[3]][[2]]), said = said)
    }
  }
}
own <- names(defs)
calls <- lapply(defs, function(d) intersect(codetools::findGlobals(d$fun, merge = FALSE)$functions, own))
edges <- unique(do.call(rbind, lapply(names(calls), function(n) {
  if (!length(calls[[n]])) return(NULL)
  data.frame(from = defs[[n]]$file, to = vapply(calls[[n]], function(m) defs[[m]]$file, ""))
})))
edges <- edges[edges$from != edges$to, ]
# Tarjan's strongly connected components over the files.
nodes <- sort(unique(basename(files)))
index <- setNames(rep(NA_integer_, length(nodes)), nodes)
low <- index; on <- setNames(rep(FALSE, length(nodes)), nodes)
stack <- character(); counter <- 0L; comps <- list()
visit <- function(v) {
  counter <<- counter + 1L; index[v] <<- counter; low[v] <<- counter
  stack <<- c(stack, v); on[v] <<- TRUE
  for (w in edges$to[edges$from == v]) {
    if (is.na(index[w])) { visit(w); low[v] <<- min(low[v], low[w]) }
    else if (on[w]) low[v] <<- min(low[v], index[w])
  }
  if (low[v] == index[v]) {
    comp <- character()
    repeat { w <- stack[length(stack)]; stack <<- stack[-length(stack)]; on[w] <<- FALSE
             comp <- c(comp, w); if (w == v) break }
    if (length(comp) > 1) comps[[length(comps) + 1L]] <<- sort(comp)
  }
}
for (v in nodes) if (is.na(index[v])) visit(v)
args <- commandArgs(TRUE)
if ("edges" %in% args) print(edges[order(edges$from, edges$to), ], row.names = FALSE)
cat(length(comps), "circles among", length(nodes), "files\n")
for (comp in comps) {
  cat(" ", paste(comp, collapse = ", "), "\n")
  inside <- edges[edges$from %in% comp & edges$to %in% comp, ]
  for (i in seq_len(nrow(inside))) {
    who <- names(calls)[vapply(names(calls), function(n) defs[[n]]$file == inside$from[i] &&
      any(vapply(calls[[n]], function(m) defs[[m]]$file == inside$to[i], TRUE)), TRUE)]
    cat("    ", inside$from[i], "->", inside$to[i], ":", paste(head(who, 4), collapse = " "), "\n")
  }
}
big <- Filter(function(d) d$lines > 60 || d$args > 8, defs)
unsaid <- Filter(function(d) !d$said, big)
cat(length(big), "functions over 60 lines or 8 arguments,", length(unsaid), "without a comment saying why\n")
for (n in names(unsaid)) cat(sprintf("  %-28s %-18s %4d lines %3d args\n", n, unsaid[[n]]$file, unsaid[[n]]$lines, unsaid[[n]]$args))

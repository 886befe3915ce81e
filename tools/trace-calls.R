# The package's own functions a call enters, in order, and how often the
# path switches from one R file to another. Run from the package root
# after installing:
#   Rscript tools/trace-calls.R            # resample_welch(x, g) and resample_lm()
suppressPackageStartupMessages(library(quillbrook))
ns <- asNamespace("quillbrook")
file_of <- list()
for (f in list.files("R", pattern = "[.]R$", full.names = TRUE)) {
  for (e in parse(f, keep.source = FALSE)) {
    if (is.call(e) && identical(e[[1]], as.name("<-")) && is.name(e[[2]]) &&
        is.call(e[[3]]) && identical(e[[3]][[1]], as.name("function"))) {
      file_of[[as.character(e[[2]])]] <- basename(f)
    }
  }
}
entered <- character()
traced <- intersect(names(file_of), ls(ns, all.names = TRUE))
traced <- traced[vapply(traced, function(n) is.function(get(n, ns)), TRUE)]
for (n in traced) {
  suppressMessages(trace(n, tracer = bquote(entered <<- c(entered, .(n))), print = FALSE,
                         where = ns))
}
measure <- function(label, expr) {
  entered <<- character()
  withr::with_seed(1, withr::with_options(list(quillbrook.progress = FALSE), force(expr)))
  files <- unlist(file_of[entered])
  switches <- function(f) sum(f[-1] != f[-length(f)])
  # the thin native wrappers and the small helpers of base.R counted as
  # part of their callers
  own <- files[!files %in% c("native.R", "base.R")]
  cat(sprintf("%-44s %4d calls of %3d functions in %2d files, %4d file switches (%d without native.R, base.R)\n",
              label, length(entered), length(unique(entered)), length(unique(files)),
              switches(files), switches(own)))
}
x <- golub[1:200, ]
g <- golub_class
s <- data.frame(batch = rep(c("b1", "b2"), length.out = ncol(x)), group = g)
measure("resample_welch(x, g)", resample_welch(x, g, nsim = 5))
measure("resample_welch(x, g, moderate = FALSE)", resample_welch(x, g, nsim = 5, moderate = FALSE))
measure("resample_oneway(x, g)", resample_oneway(x, g, nsim = 5))
measure("resample_lm(x, ~ batch + group, data = s)", resample_lm(x, ~ batch + group, data = s, nsim = 5))
if ("path" %in% commandArgs(TRUE)) {
  entered <- character()
  withr::with_seed(1, withr::with_options(list(quillbrook.progress = FALSE), resample_welch(x, g, nsim = 5)))
  files <- unlist(file_of[entered])
  runs <- rle(files)
  at <- cumsum(c(1, runs$lengths))[seq_along(runs$values)]
  cat(sprintf("%-22s %s", runs$values, vapply(seq_along(at), function(i) paste(entered[at[i]:(at[i] + runs$lengths[i] - 1)], collapse = " "), "")), sep = "\n")
}

fmt_count <- function(n) format(n, big.mark = ",", scientific = FALSE, trim = TRUE)

cut_line <- function(line, width) {
  if (nchar(line, "width") > width) line <- paste0(strtrim(line, max(0, width - 3)), "...")
  line
}

# Lines of text fitted to the console: each wrapped at word boundaries,
# its continuation indented two spaces past its own indent; the "run"
# line (a call) is cut instead, since a call broken across lines misleads.
wrap_lines <- function(lines, width = getOption("width")) {
  if (!length(lines)) return(character())
  run <- if (is.null(names(lines))) rep(FALSE, length(lines)) else names(lines) == "run"
  unlist(lapply(seq_along(lines), function(i) {
    line <- lines[[i]]
    if (run[[i]]) return(cut_line(line, width))
    if (!nzchar(trimws(line))) return("")
    indent <- nchar(line) - nchar(sub("^ +", "", line))
    # strwrap() keeps lines shorter than `width`, so it is given one more
    strwrap(line, width = width + 1L, indent = indent, exdent = indent + 2L)
  }), use.names = FALSE)
}

format_p <- function(p) {
  sci <- any(p < 1e-4, na.rm = TRUE)
  format(p, digits = 3, scientific = sci)
}

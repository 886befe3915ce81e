# Puts `lines` into the README.md beside a bench or validation script,
# between its markers "<!-- TAG -->" and "<!-- /TAG -->" (the old content
# between them is replaced). Nothing happens when the file or a marker is
# missing. Sourced by the scripts in bench/ and validation/.
write_readme_table <- function(dir, tag, lines) {
  readme <- file.path(dir, "README.md")
  if (!file.exists(readme)) return(invisible(FALSE))
  text <- readLines(readme)
  from <- grep(sprintf("<!-- %s -->", tag), text, fixed = TRUE)
  to <- grep(sprintf("<!-- /%s -->", tag), text, fixed = TRUE)
  if (length(from) != 1L || length(to) != 1L || from >= to) return(invisible(FALSE))
  writeLines(c(text[seq_len(from)], lines, text[to:length(text)]), readme)
  invisible(TRUE)
}

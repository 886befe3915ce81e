# Small helpers every family uses: the classed errors, optional packages,
# names and labels.

`%||%` <- function(a, b) if (is.null(a)) b else a

# `class` names the kind of error (the kinds are listed in the package's
# help, section "Errors"): the condition has classes
# quillbrook_error_<class> and quillbrook_error, so a caller can catch one
# kind or every error of the package. Without a kind it is still a
# quillbrook_error.
abort <- function(..., class = NULL, call = caller_env(), .envir = caller_env()) {
  cls <- c(if (!is.null(class)) paste0("quillbrook_error_", class), "quillbrook_error")
  cli::cli_abort(c(...), class = cls, call = call, .envir = .envir)
}

need_package <- function(pkg, call) {
  if (!requireNamespace(pkg, quietly = TRUE)) {
    abort("The {.pkg {pkg}} package is needed to read {.arg x}.",
          i = "Install it from Bioconductor.", class = "container", call = call)
  }
}

# ---- text ----

quote_label <- function(x) encodeString(as.character(x), quote = "\"")

# Row names of a result: those of the data, verbatim, with duplicates made
# unique as make.unique() does (gene symbols often repeat).
unique_names <- function(names) if (is.null(names)) NULL else make.unique(names)

unclass_test <- function(x) {
  attr(x, "resample") <- NULL
  class(x) <- "data.frame"
  x
}

# cli_abort() signals through rlang, an import of its own (DESCRIPTION).
#' @importFrom rlang caller_env
#' @noRd
NULL

#' Subsets of a result
#'
#' Rows or columns selected from a result of [resample_welch()],
#' [resample_oneway()] or [resample_lm()] hold what the same selection of a
#' data frame holds, in the order asked for. Rows (`res[i, ]`, `res[i, j]`,
#' `head()`, `subset()`) keep the class and the record of the run (the
#' attribute `"resample"`), as `dplyr::filter()` and `dplyr::arrange()`
#' keep them; columns alone (`res[j]`, `res[, j]`) are a plain data frame,
#' unless they keep every column the test made: the result with columns
#' added or moved (as `res$symbol <- ...`, `dplyr::mutate()` and
#' `dplyr::relocate()` give it) is still the result. The record describes the whole run, and
#' the methods tell a part of a run from the run by its number of features:
#' `print()` of rows of a result says that they are rows of a run and lists
#' them in their order (all of them, or the first `n` when `n` is given);
#' [summary()][summary.quillbrook_test] and [plot()][plot.quillbrook_test],
#' whose counts, `pi0` and null describe the whole run, refuse a part of it
#' (an error of kind `subset`). All the rows in any order (`res[order(res$p.value), ]`)
#' are still the whole run; `res[]` is the result as it is.
#'
#' @param x A result of [resample_welch()], [resample_oneway()] or
#'   [resample_lm()].
#' @param i,j,drop As for \code{\link[base:Extract.data.frame]{[.data.frame}}.
#' @return What `[.data.frame` returns; a data frame keeps the class
#'   `quillbrook_test` and the attribute `"resample"`. `as.data.frame()`
#'   gives a plain data frame.
#' @examples
#' set.seed(1)
#' x <- matrix(rnorm(100 * 6), nrow = 100,
#'             dimnames = list(paste0("gene", 1:100), NULL))
#' res <- resample_welch(x, rep(c("a", "b"), each = 3), nsim = 10)
#' head(res)
#' res[order(res$p.value)[1:3], c("t", "p.value")]
#' @name extract.quillbrook_test
#' @export
`[.quillbrook_test` <- function(x, i, j, drop) {
  whole <- missing(i) && missing(j)
  # x[i, ] and x[i, j] take rows; x[j] and x[, j] columns alone
  rows <- !missing(i) && nargs() - (!missing(drop)) > 2L
  out <- NextMethod()
  if (whole || !is.data.frame(out)) return(out)
  # dplyr's mutate() and relocate() end in x[j]: columns that still hold
  # all of the test's own are the result with some added or moved
  if (!rows && !keeps_test_columns(out, x)) return(unclass_test(out))
  # the record goes with the rows: the methods tell a part from the run
  # by the run's feature count, whichever tool took the rows
  attr(out, "resample") <- attr(x, "resample")
  class(out) <- class(x)
  out
}

#' @export
as.data.frame.quillbrook_test <- function(x, ...) unclass_test(x)

# Rows of a run rather than the run: fewer (or more) rows than it tested.
is_part <- function(x, info) {
  !is.null(info) && is.numeric(info$features) && nrow(x) != info$features
}

# summary() and plot() describe a whole run: its counts, pi0 and null.
abort_part <- function(what, arg, x, info, call = parent.frame()) {
  abort(c("{.fn {what}} describes a whole run; {.arg {arg}} holds {fmt_count(nrow(x))} of its {fmt_count(info$features)} features.",
          i = "Use {.fn {what}} on the full result; {.fn print} lists these rows."),
        class = "subset", call = call)
}

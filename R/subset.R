#' Subsets of a result
#'
#' Selecting rows or columns of a result of [resample_welch()] or
#' [resample_oneway()] gives what the same selection of a data frame gives:
#' a plain `data.frame` with the rows and columns asked for, in the order
#' asked for. The counts, sorting and null of the report describe the whole
#' run, so they are not carried over to a part of it; `res[]` keeps the
#' whole result as it is.
#'
#' @param x A result of [resample_welch()] or [resample_oneway()].
#' @param i,j,drop As for \code{\link[base:Extract.data.frame]{[.data.frame}}.
#' @return `x` itself for `x[]`; otherwise what `[.data.frame` returns, with
#'   the class `quillbrook_test` and the attribute `"resample"` removed.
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
  out <- NextMethod()
  if (whole || !is.data.frame(out)) return(out)
  unclass_test(out)
}

# Results shared by the tests of the methods (print, summary, plot) and of
# subsetting.

fixture <- function() {
  set.seed(31)
  x <- matrix(rnorm(300 * 8), nrow = 300, dimnames = list(sprintf("gene%03d", 1:300), NULL))
  x[1:6, 1:4] <- x[1:6, 1:4] + 8
  x[7, 1] <- Inf                     # a feature without a p-value
  x
}

welch_fixture <- function(nsim = 10) {
  set.seed(1)
  resample_welch(fixture(), rep(c("case", "ctrl"), each = 4), nsim = nsim, moderate = FALSE,
                 progress = FALSE)
}

# The same data frame without the report: what base R's own [ gives.
as_plain <- function(res) {
  attr(res, "resample") <- NULL
  class(res) <- "data.frame"
  res
}

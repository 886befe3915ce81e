# The upper quantiles of the Anderson-Darling statistic for exponential data
# with the scale estimated (the mean), in Stephens' modified form
# A^2 (1 + 0.6 / n), which makes them close to free of n: the table that
# R/stage_tail.R's goodness-of-fit p-values interpolate. Its 15%, 10%, 5%, 2.5% and
# 1% points agree with Stephens' published ones (0.916, 1.062, 1.321, 1.591,
# 1.959) to the simulation's error. Prints the table as R code.
#
#   Rscript tools/make-ad-table.R
set.seed(20270102)
ad_exp <- function(y) {
  n <- length(y)
  w <- stats::pexp(sort(y) / mean(y))
  i <- seq_len(n)
  (-n - mean((2 * i - 1) * (log(w) + log1p(-rev(w))))) * (1 + 0.6 / n)
}
reps <- 100000
a <- c(vapply(seq_len(reps), function(i) ad_exp(stats::rexp(100)), 0),
       vapply(seq_len(reps), function(i) ad_exp(stats::rexp(400)), 0))
p <- c(0.9, 0.75, 0.5, 0.25, 0.15, 0.1, 0.05, 0.025, 0.01, 0.005, 0.002, 0.001, 1e-4)
q <- stats::quantile(a, 1 - p, names = FALSE, type = 8)
cat("ad_table <- data.frame(\n  p = c(", paste(format(p), collapse = ", "), "),\n  a = c(",
    paste(sprintf("%.3f", q), collapse = ", "), "))\n", sep = "")

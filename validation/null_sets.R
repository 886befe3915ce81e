# The simulated null sets that trend_null.R, joint_null.R and
# tail_mechanism.R share: error laws of unit variance and two-group data
# sets of `features` features. Sourced, not run.

# errors of unit variance
laws <- list(
  normal = function(n) stats::rnorm(n),
  `t(3)` = function(n) stats::rt(n, 3) / sqrt(3),
  `t(5)` = function(n) stats::rt(n, 5) / sqrt(5 / 3),
  lognormal = function(n) (exp(stats::rnorm(n)) - exp(0.5)) / sqrt((exp(1) - 1) * exp(1)),
  `mixture 90/10, SD x3` = function(n) stats::rnorm(n) * ifelse(stats::runif(n) < 0.1, 3, 1) / sqrt(1.8))

# One data set: `k` samples a group, errors of `law`, the second group's
# SD times `noisy`, with `batch` two batches crossed with the groups
# (feature effects N(0, 0.5^2)); `frac` of the features shifted in the
# second group by 3-6 of their SDs; `slope` > 0: log-variances falling
# with the mean.
sim_set <- function(k, law, noisy = 1, batch = FALSE, frac = 0, slope = 0, m = features) {
  g <- factor(rep(c("a", "b"), each = k))
  b <- factor(rep(rep(c("p", "q"), length.out = k), 2))
  mu <- stats::rnorm(m, 8, 1.5)
  sd <- 0.5 * sqrt(4 / stats::rchisq(m, 4)) * exp(-slope * (mu - 8))
  e <- matrix(laws[[law]](m * 2 * k), m) * sd * rep(ifelse(g == "b", noisy, 1), each = m)
  x <- mu + e
  if (batch) x <- x + outer(stats::rnorm(m, 0, 0.5), ifelse(b == "q", 1, -1) / 2)
  truth <- rep(FALSE, m)
  if (frac > 0) {
    hit <- sample.int(m, round(frac * m))
    truth[hit] <- TRUE
    shift <- stats::runif(length(hit), 3, 6) * sample(c(-1, 1), length(hit), TRUE) * sd[hit]
    x[hit, g == "b"] <- x[hit, g == "b"] + shift
  }
  list(x = x, d = data.frame(g = g, batch = b), batch = batch, truth = truth)
}


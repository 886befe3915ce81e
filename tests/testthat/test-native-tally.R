# The tally itself (src/tally.cpp): counts against the observed values by
# a bucket guide, which must give findInterval()'s answer for any sorted
# values; kept and largest values of every kind of null are
# tally_null()'s (see test-native-nulls.R and the kinds' own files).

test_that("the tally is findInterval() for any sorted obs", {
  local_rng()
  pool <- rnorm(300)
  rows <- 200L
  scale <- c(runif(rows - 2L, 0.2, 5), 0, 0)
  set.seed(3)
  t <- unlist(lapply(1:5, function(i) .Call(ct_sim_final, pool, rows, 3L, 3L, scale, 0L, 0L)$t))
  y <- abs(t)
  wide <- sort(c(10^runif(5000, -300, 300), sample(y, 50), 0, 0, Inf))
  obs_sets <- list(
    empty = numeric(0),
    one = 1,
    zeros_and_inf = sort(c(rep(0, 300), runif(500, 0, 6), rep(Inf, 40))),
    negative = sort(-runif(50)),
    signed_zero = c(-1, -0, 0, 0.5),
    infinite = c(-Inf, -Inf, Inf),
    dense_ties = sort(c(rep(y[1], 100), rep(1, 200), y[2:30], runif(100, 0, 8))),
    wide = wide,
    all_null_values = sort(y),
    # more obs than the guide has buckets
    many = sort(c(runif(3e5, 0, 8), rep(y[1:20], 3), rexp(5e4))))
  a <- nt_args(pool, rows, rep(0:1, c(3, 3)), rep(scale, 2), nsim = 5L, keep = 0L)
  for (nm in names(obs_sets)) {
    obs <- obs_sets[[nm]]
    set.seed(3)
    res <- nt_call(modifyList(a, list(obs = obs)))
    expect_identical(res$counts, tally_null(t, obs, abs, 0L)$counts, info = nm)
    expect_identical(res$m, 1000)
  }
})


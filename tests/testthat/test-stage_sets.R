# The sets' p-values (R/stage_sets.R): calibration on independent null
# data, both kinds, and the chunks' tallies combining to the whole.

test_that("self-contained and competitive p-values are calibrated on null data", {
  p <- NULL
  for (seed in 1:3) {
    dat <- sets_data(m = 2000L, n = 8L, seed = seed)
    # disjoint random sets: independent tests within one data set
    sets <- split(sample(2000L), rep(sprintf("s%d", 1:100), each = 20))
    set.seed(seed)
    res <- resample_sets(dat$x, sets, dat$design, nsim = 499)
    p <- rbind(p, as.matrix(res[c("p.value", "p.mixed", "p.competitive")]))
  }
  # 300 sets: a share of 0.05 lies in 0.02 to 0.09 with probability > 0.99
  share <- colMeans(p < 0.05)
  expect_true(all(share > 0.02 & share < 0.09), info = paste(format(share), collapse = " "))
  expect_true(all(colMeans(p < 0.5) > 0.4 & colMeans(p < 0.5) < 0.6))
})

test_that("chunks' set tallies combine to the tally of all replicates at once", {
  dat <- sets_data(m = 80L)
  sets <- list(a = 1:10, b = c(3L, 30:50), c = 60:80)
  inputs <- check_sets_call(list(x = dat$x, sets = sets, design = dat$design, nsim = 150L,
                                 parallel = FALSE, min_size = 1, max_size = Inf,
                                 counts = FALSE, normalize = TRUE, progress = FALSE, trend = "auto"),
                            environment(), quote(resample_sets()))
  setup <- build_setup(inputs, sampler_flags("sample.int"))
  idx <- lapply(inputs$sets$index, function(i) match(i, setup$joint$rows))
  csr <- list(offsets = c(0L, cumsum(lengths(idx))), members = as.integer(unlist(idx)) - 1L)
  fun <- setup$joint$sets_for(csr)
  runs <- lapply(c(150L, 7L, 64L), function(chunk) {
    set.seed(8)
    run_set_tally(fun, 150L, chunk, FALSE, "")
  })
  for (r in runs[-1L]) {
    expect_identical(r$set_counts, runs[[1L]]$set_counts)
    expect_equal(r$set_moments, runs[[1L]]$set_moments, tolerance = 1e-12)
    expect_identical(r$set_top, runs[[1L]]$set_top)
  }
})

# The unit of a feature: the power of two it is scaled by, and statistics
# and p-values that do not depend on it.

test_that("statistics and p-values do not depend on the unit of a feature", {
  x <- scale_data()
  g2 <- rep(c("a", "b"), each = 3)
  g3 <- rep(c("a", "b", "c"), each = 2)
  ref_t <- row_welch(x, g2)
  ref_f <- row_oneway(x, g3)
  tt <- unname(t.test(x[1, 1:3], x[1, 4:6])$statistic)
  runs <- list(
    welch = function(y) resample_welch(y, g2, nsim = 30, progress = FALSE),
    welch_classic = function(y) resample_welch(y, g2, nsim = 30, moderate = FALSE, progress = FALSE),
    oneway = function(y) resample_oneway(y, g3, nsim = 30, progress = FALSE),
    oneway_classic = function(y) resample_oneway(y, g3, nsim = 30, moderate = FALSE, progress = FALSE)
  )
  ref <- lapply(runs, function(run) withr::with_seed(4, run(x)))
  # powers of two change no bit; other units change the last bits only
  for (unit in c(2^-60, 2^60, 1e-12, 1e-6, 1e6, 1e12)) {
    exact <- log2(unit) == round(log2(unit))
    tol <- if (exact) 0 else 1e-10
    y <- x * unit
    expect_equal(row_welch(y, g2)$t, ref_t$t, tolerance = tol, label = unit)
    expect_equal(row_welch(y, g2)$sp, ref_t$sp * unit, tolerance = 1e-12, label = unit)
    expect_equal(row_oneway(y, g3)$F, ref_f$F, tolerance = tol, label = unit)
    expect_equal(row_welch(y, g2)$t[1], tt, tolerance = 1e-10, label = unit)
    for (r in names(runs)) {
      res <- withr::with_seed(4, runs[[r]](y))
      stat <- attr(res, "resample")$statistic
      # the variance prior is fitted on the log scale, which no unit leaves
      # exact to the last bit
      classic <- grepl("classic", r)
      expect_equal(res[[stat]], ref[[r]][[stat]], tolerance = if (classic) tol else 1e-10,
                   label = paste(r, unit))
      if (exact && classic) expect_identical(res$p.value, ref[[r]]$p.value, label = paste(r, unit))
      # a p-value may move by a null statistic or two where they tie in the last bits
      expect_lt(max(abs(res$p.value - ref[[r]]$p.value)), 3 / attr(res, "resample")$n_null)
    }
  }
  # a feature near the largest doubles: the same statistics, not 0 or NA
  y <- x
  y[1, ] <- y[1, ] * 1e300
  expect_equal(row_welch(y, g2)$t[1], tt, tolerance = 1e-10)
  expect_equal(row_oneway(y, g3)$F[1], ref_f$F[1], tolerance = 1e-10)
  for (r in names(runs)[c(2, 4)]) {
    res <- withr::with_seed(4, runs[[r]](y))
    expect_identical(res$p.value[-1], ref[[r]]$p.value[-1], label = r)
    expect_equal(res$p.value[1], ref[[r]]$p.value[1], tolerance = 1e-12, label = r)
  }
  for (r in names(runs)[c(1, 3)]) {
    expect_false(anyNA(withr::with_seed(4, runs[[r]](y))$p.value), label = r)
  }
  # a constant feature carries no evidence: p-value 1 in every test
  for (r in names(runs)) expect_identical(ref[[r]]$p.value[5], 1, label = r)
})

test_that("unit_scale gives a power of two per feature at its largest finite value", {
  x <- rbind(c(3, -7, NA), c(0, 0, 0), c(Inf, 0.3, -0.2), c(1e-300, -1e-310, 0))
  u <- quillbrook:::unit_scale(x)
  expect_identical(u, c(4, 1, 0.25, 2^floor(log2(1e-300))))
  # far from 1 the unit moves halfway back, so that a much smaller value's
  # square (or, in the linear model, the prior's variance in the unit) stays
  # finite and above 0
  far <- rbind(c(1e200, 1), c(1e308, 1), c(1e-300, 0))
  expect_identical(quillbrook:::unit_scale(far), c(2^332, 2^522, 2^floor(log2(1e-300))))
  expect_identical(quillbrook:::lm_unit(quillbrook:::unit_scale(far)), c(2^332, 2^522, 2^-498))
})

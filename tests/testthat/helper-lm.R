# Data for the linear-model tests: 12 samples in three batches, two groups
# and a dose; feature variances from a scaled inverse chi-squared on `d0`
# df (all equal for d0 = Inf), a batch effect, and treated samples whose
# errors are `noisy` times as large.
lm_data <- function(rows = 400, seed = 1, d0 = 4, noisy = 1) {
  set.seed(seed)
  samples <- data.frame(batch = rep(c("b1", "b2", "b3"), each = 4),
                        group = rep(c("ctl", "trt"), 6), dose = round(runif(12, 0, 3), 2))
  s <- if (is.infinite(d0)) rep(1, rows) else sqrt(d0 / rchisq(rows, d0))
  # the treated samples' errors `noisy` times as large
  x <- matrix(rnorm(rows * 12), rows) * s * rep(ifelse(samples$group == "trt", noisy, 1),
                                                each = rows) + 8
  x[, samples$batch == "b2"] <- x[, samples$batch == "b2"] + 2
  rownames(x) <- sprintf("f%03d", seq_len(rows))
  list(x = x, samples = samples)
}

# A resample_lm() result against limma's eBayes() fit of the same model
# (one variance group, no trend): the prior, and the estimates and
# moderated t of one coefficient, or the moderated F of several (limma's,
# or `F` where limma's differs by design).
expect_limma_fit <- function(res, fit, coef, info, F = NULL) {
  expect_equal(attr(res, "resample")$prior$df, fit$df.prior, tolerance = 1e-8, info = info)
  expect_equal(attr(res, "resample")$prior$var, fit$s2.prior, tolerance = 1e-8, info = info)
  if (length(coef) == 1L) {
    expect_equal(res$estimate, unname(fit$coefficients[, coef]), tolerance = 1e-8, info = info)
    expect_equal(res$t.moderated, unname(fit$t[, coef]), tolerance = 1e-8, info = info)
  } else {
    expect_equal(unname(as.matrix(res[, seq_along(coef)])), unname(fit$coefficients[, coef]),
                 tolerance = 1e-8, info = info)
    F <- F %||% limma::topTable(fit, coef = coef, number = Inf, sort.by = "none")$F
    expect_equal(res$F.moderated, F, tolerance = 1e-8, info = info)
  }
}

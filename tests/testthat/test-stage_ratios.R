# The groups' variance ratios: limma's moderated variances weighted by
# them, the marginal likelihood they maximise, and a calibrated null.

skip_if_not_installed("limma")

test_that("the moderated statistics are limma's moderated variances, weighted by the classes' ratios", {
  set.seed(42)
  x <- matrix(rnorm(800 * 7, sd = rep(sqrt(rchisq(800, 4) / 4), 7)), nrow = 800)
  x[, 1:3] <- x[, 1:3] * 3
  g <- rep(c("a", "b"), c(3, 4))
  res <- resample_welch(x, g, nsim = 2, trend = FALSE, progress = FALSE)
  prior <- attr(res, "resample")$prior
  # the classes' variance ratio, from the classes' sums of squares
  cols <- list(g == "a", g == "b")
  ss <- vapply(cols, function(i) rowSums((x[, i] - rowMeans(x[, i]))^2), numeric(800))
  lambda <- quillbrook:::ratio_likelihood(ss, matrix(c(2, 3), 800, 2, byrow = TRUE))
  expect_equal(unname(prior$ratio), lambda, tolerance = 1e-8)
  expect_gt(lambda[1] / lambda[2], 5)                # the first class is three times as noisy
  # the prior of the features' pooled variances, weighted by the ratios
  pooled <- (ss[, 1] / lambda[1] + ss[, 2] / lambda[2]) / 5
  sq <- limma::squeezeVar(pooled, 5)
  expect_equal(prior$df, sq$df.prior, tolerance = 1e-8)
  expect_equal(prior$var, sq$var.prior, tolerance = 1e-8)
  d <- rowMeans(x[, cols[[2]]]) - rowMeans(x[, cols[[1]]])
  expect_equal(res$t.moderated, d / sqrt(sq$var.post * (lambda[1] / 3 + lambda[2] / 4)),
               tolerance = 1e-10)
  # two classes: the moderated F is the square of the moderated t
  f <- resample_oneway(x, g, nsim = 2, trend = FALSE, progress = FALSE)
  expect_equal(f$F.moderated, res$t.moderated^2, tolerance = 1e-10)

  # the permutation null tests limma's moderated F: one pooled prior
  g3 <- rep(c("a", "b", "c"), c(2, 2, 3))
  perm <- resample_oneway(x, g3, nsim = 2, null = "permutation", progress = FALSE)
  fit <- limma::eBayes(limma::lmFit(x, model.matrix(~ factor(g3))))
  expect_equal(perm$F.moderated, unname(limma::topTable(fit, coef = 2:3, number = Inf,
                                                         sort.by = "none")$F),
               tolerance = 1e-8)
})

test_that("the variance ratios maximise the marginal likelihood, integrated numerically", {
  # the model: ss_jg = lambda_g sigma_j^2 chisq(d_g), sigma_j^2 scaled
  # inverse chi-squared (d0, s0^2); each feature's likelihood integrated
  # over log sigma^2 by integrate(), and maximised by Nelder-Mead
  loglik <- function(par, ss, d) {
    lam <- exp(c(par[1], -par[1]))
    d0 <- exp(par[2])
    s0 <- exp(par[3])
    sum(vapply(seq_len(nrow(ss)), function(j) {
      f <- function(t) {
        v <- exp(t)
        prior <- stats::dchisq(d0 * s0 / v, d0) * d0 * s0 / v      # density of log sigma^2
        lik <- stats::dchisq(ss[j, 1] / (lam[1] * v), d[1]) / (lam[1] * v) *
          stats::dchisq(ss[j, 2] / (lam[2] * v), d[2]) / (lam[2] * v)
        prior * lik
      }
      centre <- log(sum(ss[j, ]) / sum(d))
      log(stats::integrate(f, centre - 12, centre + 12, rel.tol = 1e-8)$value)
    }, 0))
  }
  cases <- list(
    `3v3, ratio 1, d0 4` = list(d = c(2, 2), ratio = 1, d0 = 4),
    `2v4, ratio 5, d0 2` = list(d = c(1, 3), ratio = 5, d0 = 2),
    `3v9, ratio 9, no prior spread` = list(d = c(2, 8), ratio = 9, d0 = Inf)
  )
  for (name in names(cases)) {
    cs <- cases[[name]]
    set.seed(48)
    m <- 60
    sig <- if (is.finite(cs$d0)) cs$d0 / rchisq(m, cs$d0) else rep(1, m)
    ss <- cbind(cs$ratio * sig * rchisq(m, cs$d[1]), sig * rchisq(m, cs$d[2]))
    got <- quillbrook:::ratio_likelihood(ss, matrix(cs$d, m, 2, byrow = TRUE))
    expect_equal(prod(got), 1, tolerance = 1e-12, label = name)      # geometric mean 1
    ref <- stats::optim(c(0, log(4), 0), loglik, ss = ss, d = cs$d,
                        control = list(fnscale = -1, reltol = 1e-11, maxit = 2000))
    # d0 = Inf sits on the boundary, where the likelihood is flat in d0
    expect_lt(abs(log(got[1] / got[2]) - 2 * ref$par[1]), 2e-3, label = name)
  }
  # a group without spread in any feature has no ratio; constant features
  # are left out
  expect_null(quillbrook:::ratio_likelihood(cbind(0, rchisq(10, 2)), matrix(2, 10, 2)))
  ss <- cbind(rchisq(50, 2), rchisq(50, 2))
  flat <- rbind(ss, c(0, 3))
  expect_identical(quillbrook:::ratio_likelihood(flat, matrix(2, 51, 2)),
                   quillbrook:::ratio_likelihood(ss, matrix(2, 50, 2)))
})

test_that("the variance ratios keep the null calibrated at any offset and scale, prior df finite or infinite", {
  rows <- 4000
  for (prior in c("finite", "infinite")) {
    for (sizes in list(c(2, 2), c(3, 9))) {
      set.seed(7)
      s <- if (prior == "finite") sqrt(4 / rchisq(rows, 4)) else rep(1, rows)
      g <- rep(1:2, sizes)
      noisy <- if (sizes[2] == 9) c(3, 1) else c(1, 1)             # SD x3 in the 3
      x <- matrix(rnorm(rows * length(g)), rows) * s * rep(noisy[g], each = rows)
      info <- paste(prior, paste(sizes, collapse = "v"))
      ref <- withr::with_seed(8, resample_welch(x, g, nsim = 60, progress = FALSE))
      pr <- attr(ref, "resample")$prior
      expect_identical(is.infinite(pr$df), prior == "infinite", info = info)
      expect_equal(unname(pr$ratio[1] / pr$ratio[2]), noisy[1]^2 / noisy[2]^2, tolerance = 0.1,
                   info = info)
      expect_lt(abs(mean(ref$p.value < 0.05) - 0.05), 4 * sqrt(0.05 * 0.95 / rows), label = info)
      expect_lt(mean(ref$p.value < 0.01), 0.01 + 4 * sqrt(0.01 * 0.99 / rows), label = info)
      for (shift in list(c(1e4, 1e-3), c(-50, 1e3))) {
        res <- withr::with_seed(8, resample_welch((x + shift[1]) * shift[2], g, nsim = 60,
                                                  progress = FALSE))
        expect_equal(res$t.moderated, ref$t.moderated, tolerance = 1e-8, info = info)
        expect_lt(max(abs(res$p.value - ref$p.value)), 3 / attr(res, "resample")$n_null)
      }
    }
  }
})

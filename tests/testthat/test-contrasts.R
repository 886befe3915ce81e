# Several contrasts one at a time, decide_tests() and the threshold test.
# Oracles: limma (lmFit, contrasts.fit, eBayes, decideTests, treat), and a
# run with one contrast alone from the same seed.

# Normal data in three groups of four: `m` features, effects in group B
# (first 10%) and group C (the next 10%), some of them large.
three_groups <- function(m = 2000, seed = 1, sd = 0.5) {
  set.seed(seed)
  samples <- data.frame(group = factor(rep(c("A", "B", "C"), each = 4)),
                        batch = rep(c("b1", "b2"), 6))
  x <- matrix(rnorm(m * 12, sd = sd), m, dimnames = list(sprintf("g%04d", seq_len(m)), NULL))
  k <- m %/% 10
  size <- rep(c(0.4, 0.8, 1.6, 2.4), length.out = k) * sample(c(-1, 1), k, TRUE)
  x[seq_len(k), samples$group == "B"] <- x[seq_len(k), samples$group == "B"] + size
  x[k + seq_len(k), samples$group == "C"] <- x[k + seq_len(k), samples$group == "C"] + size
  list(x = x, samples = samples)
}

# Resampled p-values `p` on `M` null statistics against the exact ones
# `ref`: within 6 Monte Carlo standard errors (sqrt(p / M)) where the
# resampled null resolves them, and the same order of magnitude beyond.
expect_resampling_error <- function(p, ref, M, info = NULL) {
  resolved <- ref > 100 / M
  err <- abs(p - ref)[resolved] / sqrt(ref[resolved] / M)
  expect_lt(max(err), 6, label = paste(info, "largest error in standard errors"))
  expect_true(all(abs(log10(p[!resolved] / ref[!resolved])) < 1), info = info)
}

test_that("each contrast's moderated t and p-value are limma's, on the F's replicates", {
  d <- three_groups()
  x <- d$x
  x[5, 2] <- NA                      # fitted on its 11 values
  w <- matrix(runif(length(x), 0.5, 2), nrow(x))
  cm <- cbind("B - A" = c(0, 1, 0, 0), "C - B" = c(0, -1, 1, 0), batch = c(0, 0, 0, 1))
  pairs <- limma::makeContrasts(groupB - groupA, groupC - groupA, groupC - groupB,
                                levels = c("groupA", "groupB", "groupC"))
  cases <- list(
    coefs = list(design = ~ group, args = list(coef = 2:3), C = diag(3)[, 2:3]),
    batch = list(design = ~ group + batch, args = list(coef = 2:3), C = diag(4)[, 2:3]),
    matrix = list(design = ~ group + batch, args = list(contrast = cm), C = cm),
    weights = list(design = ~ group, args = list(coef = 2:3, weights = w), C = diag(3)[, 2:3],
                   w = w),
    # every pairwise comparison: three contrasts in two dimensions
    pairwise = list(design = ~ 0 + group, args = list(contrast = pairs), C = pairs))
  for (name in names(cases)) {
    case <- cases[[name]]
    X <- model.matrix(case$design, d$samples)
    res <- do.call(resample_lm, c(list(x, case$design, data = d$samples, var_group = FALSE,
                                       trend = FALSE, nsim = 100, progress = FALSE), case$args))
    fit <- limma::eBayes(limma::contrasts.fit(limma::lmFit(x, X, weights = case$w), case$C))
    M <- attr(res, "resample")$n_null
    for (j in seq_len(ncol(case$C))) {
      ct <- contrast_tests(res, j)
      info <- paste(name, j)
      # limma's contrasts take the complete design's correlations for the
      # feature with a missing value
      ok <- if (name %in% c("matrix", "pairwise")) -5 else seq_len(nrow(x))
      expect_equal(ct$t.moderated[ok], unname(fit$t[ok, j]), tolerance = 1e-8, info = info)
      expect_equal(ct$estimate, unname(fit$coefficients[, j]), tolerance = 1e-8, info = info)
      expect_resampling_error(ct$p.value[ok], unname(fit$p.value[ok, j]), M, info)
      expect_equal(ct$p.adjusted, p.adjust(ct$p.value, "BH"), info = info)
      expect_identical(attr(ct, "resample")$statistic, "t.moderated")
    }
    # limma's F takes one correlation of the contrasts for every feature:
    # inexact for the one with a missing value, and by observation weights
    if (name != "weights") {
      expect_equal(res$F.moderated[-5], unname(fit$F[-5]), tolerance = 1e-8, info = name)
      expect_resampling_error(res$p.value[-5], unname(fit$F.p.value[-5]), M, name)
    }
    expect_equal(unname(as.matrix(res[, seq_len(ncol(case$C))])), unname(fit$coefficients),
                 tolerance = 1e-8, info = name)
    tab <- contrast_table(res)
    j <- ncol(case$C)
    expect_identical(tab[[paste0("p.value.", colnames(res)[j])]], contrast_tests(res, j)$p.value)
    expect_identical(tab[c("F.moderated", "p.value", "p.adjusted")],
                     unclass_test(res)[c("F.moderated", "p.value", "p.adjusted")])
  }
})

test_that("print() says what the F of contrasts that depend on one another tests", {
  d <- three_groups(100)
  pairs <- cbind("B - A" = c(-1, 1, 0), "C - A" = c(-1, 0, 1), "C - B" = c(0, -1, 1))
  res <- resample_lm(d$x, ~ 0 + group, contrast = pairs, data = d$samples, nsim = 5,
                     progress = FALSE)
  expect_identical(names(res)[1:3], colnames(pairs))
  expect_output(print(res), "3 contrasts span 2 dimensions: the F tests them on 2 numerator df")
  # one contrast's t is no F: its print says nothing of the others' span
  one <- capture.output(print(contrast_tests(res, "C - A")))
  expect_false(any(grepl("span|numerator df", one)))
  expect_true(any(grepl("C - A", one, fixed = TRUE)))
  twice <- resample_lm(d$x, ~ 0 + group, contrast = cbind(a = pairs[, 1], b = 2 * pairs[, 1]),
                       data = d$samples, nsim = 5, progress = FALSE)
  expect_output(print(twice), "span 1 dimension: ")
  expect_equal(twice$F.moderated, contrast_tests(twice, "a")$t.moderated^2, tolerance = 1e-10)
})

test_that("a contrast's test is that of a run with it alone, and the stream is left as by one", {
  d <- three_groups(300)
  # by observation weights every feature has its own maps in the draws
  w <- matrix(runif(length(d$x), 0.5, 2), nrow(d$x))
  for (weights in list(NULL, w)) {
    alone <- function(...) {
      set.seed(7)
      res <- resample_lm(d$x, ~ group + batch, data = d$samples, var_group = FALSE, nsim = 40,
                         chunk_size = 7, progress = FALSE, weights = weights, ...)
      list(res = res, after = runif(1))
    }
    both <- alone(coef = 2:4)
    for (j in 2:4) {
      one <- alone(coef = j)
      ct <- contrast_tests(both$res, j - 1L)
      info <- paste(is.null(weights), j)
      expect_equal(ct$p.value, one$res$p.value, tolerance = 1e-12, info = info)
      expect_equal(ct$conf.low, one$res$conf.low, tolerance = 1e-12, info = info)
      # what the plots draw of its null
      expect_equal(attr(ct, "resample")$null_sample, attr(one$res, "resample")$null_sample,
                   tolerance = 1e-12, info = info)
      expect_identical(both$after, one$after)
    }
  }
  alone <- function(...) {
    set.seed(7)
    res <- resample_lm(d$x, ~ group, data = d$samples, var_group = FALSE, nsim = 40,
                       chunk_size = 7, progress = FALSE, ...)
    list(res = res, after = runif(1))
  }
  both <- alone(coef = 2:3)
  # every chunk size draws the same replicates
  other <- resample_lm(d$x, ~ group, coef = 2:3, data = d$samples, var_group = FALSE,
                       nsim = 40, progress = FALSE)
  set.seed(7)
  other <- resample_lm(d$x, ~ group, coef = 2:3, data = d$samples, var_group = FALSE,
                       nsim = 40, chunk_size = 40, progress = FALSE)
  expect_identical(contrast_table(other), contrast_table(both$res))
  expect_identical(contrast_tests(both$res), both$res)
})

test_that("each contrast's test is the same on any parallel plan", {
  skip_if_not_installed("future")
  d <- three_groups(200)
  w <- matrix(seq(0.5, 2, length.out = length(d$x)), nrow(d$x))
  run <- function(...) {
    set.seed(3)
    res <- resample_lm(d$x, ~ group, coef = 2:3, data = d$samples, weights = w, nsim = 30,
                       chunk_size = 4, progress = FALSE, parallel = TRUE)
    list(table = contrast_table(res), after = runif(1))
  }
  old <- future::plan(future::sequential)
  on.exit(future::plan(old), add = TRUE)
  ref <- run()
  future::plan(future::multisession, workers = 2)
  expect_identical(run(), ref)
})

test_that("decide_tests() calls as limma's decideTests(method = \"separate\")", {
  d <- three_groups(4000, seed = 2)
  X <- model.matrix(~ group, d$samples)
  res <- resample_lm(d$x, ~ group, coef = 2:3, data = d$samples, var_group = FALSE,
                     trend = FALSE, nsim = 150, progress = FALSE)
  fit <- limma::eBayes(limma::lmFit(d$x, X))[, 2:3]
  for (cut in c(0.01, 0.05)) {
    ours <- decide_tests(res, p_max = cut)
    theirs <- limma::decideTests(fit, method = "separate", p.value = cut)
    expect_identical(dimnames(ours), dimnames(unclass(theirs)))
    # calls near the cut move within resampling error; none changes sign
    expect_lt(sum(ours != theirs), 0.02 * sum(theirs != 0))
    expect_false(any(ours * theirs == -1))
    counts <- summary(ours)
    expect_identical(dimnames(counts), list(c("Down", "NotSig", "Up"), colnames(X)[2:3]))
    expect_lt(max(abs(counts - unclass(summary(theirs)))), 0.02 * sum(theirs != 0))
  }
  expect_output(print(decide_tests(res)), "adjusted p <= 0.05 \\(BH\\)")
  # another adjustment, and one-contrast results of either sign convention
  holm <- decide_tests(res, adjust = "holm")
  expect_equal(unname(colSums(holm != 0)), vapply(1:2, function(j) {
    sum(p.adjust(contrast_tests(res, j)$p.value, "holm") <= 0.05)
  }, 1L))
  one <- resample_lm(d$x, ~ group, coef = 3, data = d$samples, nsim = 20, progress = FALSE)
  calls <- decide_tests(one)
  expect_identical(colnames(calls), "groupC")
  expect_identical(as.vector(calls), as.integer(ifelse(one$p.adjusted <= 0.05, sign(one$estimate), 0)))
  two <- d$samples$group != "C"
  welch <- resample_welch(d$x[, two], droplevels(d$samples$group[two]), nsim = 20, progress = FALSE)
  effect <- welch$estimate %||% welch$diff
  expect_identical(as.vector(decide_tests(welch)),
                   as.integer(ifelse(welch$p.adjusted <= 0.05, sign(effect), 0)))
  # an F of the classes has no direction
  oneway <- resample_oneway(d$x, d$samples$group, nsim = 20, progress = FALSE)
  calls <- decide_tests(oneway)
  expect_identical(colnames(calls), "F.moderated")
  expect_identical(as.vector(calls), as.integer(oneway$p.adjusted <= 0.05))
})

test_that("threshold = tests |effect| > threshold as limma's treat() does", {
  d <- three_groups(4000, seed = 3)
  x <- d$x
  x[c(3, 900), c(1, 6)] <- NA            # on their own residual df
  X <- model.matrix(~ group, d$samples)
  tau <- 0.5
  fit <- limma::lmFit(x, X)
  tr <- limma::treat(fit, lfc = tau)
  cases <- list(one = list(coef = 2), several = list(coef = 2:3))
  for (name in names(cases)) {
    res <- resample_lm(x, ~ group, coef = cases[[name]]$coef, data = d$samples,
                       var_group = FALSE, trend = FALSE, nsim = 150, progress = FALSE,
                       threshold = tau)
    M <- attr(res, "resample")$n_null
    for (j in cases[[name]]$coef) {
      ct <- contrast_tests(res, colnames(X)[j])
      info <- paste(name, j)
      expect_resampling_error(ct$p.value, unname(tr$p.value[, j]), M, info)
      ours <- ct$p.adjusted <= 0.05
      theirs <- p.adjust(tr$p.value[, j], "BH") <= 0.05
      expect_lte(sum(ours != theirs), 3, label = paste(info, "decisions that differ"))
      # the estimate and the statistic of effect = 0 are not changed
      expect_equal(ct$t.moderated, unname(limma::eBayes(fit)$t[, j]), tolerance = 1e-8)
    }
    expect_output(print(res), "Threshold: \\|effect\\| > 0.5")
    expect_identical(attr(res, "resample")$threshold, tau)
    # the tail fit's record counts features, each with two points
    tail <- attr(contrast_tests(res, 1), "resample")$tail
    expect_gt(tail$features, 0)
    expect_lte(tail$features, nrow(x))
  }
  # a threshold tending to 0 gives the plain test's p-values
  runs <- lapply(c(0, 1e-300), function(threshold) {
    set.seed(4)
    resample_lm(x[1:300, ], ~ group, data = d$samples, nsim = 30, progress = FALSE,
                threshold = threshold)$p.value
  })
  expect_equal(runs[[2]], runs[[1]], tolerance = 1e-12)
})

test_that("resample_welch(threshold =) tests as treat() on the two-group designs", {
  set.seed(6)
  m <- 3000
  g <- factor(rep(c("A", "B"), each = 4))
  pair <- rep(1:4, 2)
  x <- matrix(rnorm(m * 8, sd = 0.5), m) + matrix(rnorm(m * 4, sd = 0.5), m)[, pair]
  x[1:450, g == "B"] <- x[1:450, g == "B"] + rep(c(0.5, 1, 2), 150)
  cases <- list(unpaired = list(design = model.matrix(~ g), args = list()),
                paired = list(design = model.matrix(~ factor(pair) + g), args = list(pair = pair)))
  for (name in names(cases)) {
    case <- cases[[name]]
    tr <- limma::treat(limma::lmFit(x, case$design), lfc = 0.5)
    ref <- unname(tr$p.value[, ncol(case$design)])
    res <- do.call(resample_welch, c(list(x, g, nsim = 150, progress = FALSE, threshold = 0.5),
                                     case$args))
    # the unpaired test estimates two variance groups' ratios, limma one
    resolved <- ref > 1e-3
    expect_lt(median(abs(log(res$p.value[resolved] / ref[resolved]))), 0.01, label = name)
    expect_lte(sum((res$p.adjusted <= 0.05) != (p.adjust(ref, "BH") <= 0.05)), 3, label = name)
    expect_output(print(res), "Threshold: \\|effect\\| > 0.5")
  }
  expect_error(resample_welch(x, g, moderate = FALSE, threshold = 0.5),
               class = "quillbrook_error_argument")
})

test_that("threshold and the per-contrast functions refuse what they cannot use", {
  d <- three_groups(100)
  run <- function(...) resample_lm(d$x, ~ group, data = d$samples, nsim = 5, progress = FALSE, ...)
  for (bad in list(-1, NA, Inf, "1", c(0.5, 1), NULL)) {
    expect_error(run(threshold = bad), class = "quillbrook_error_argument",
                 info = deparse(bad))
  }
  several <- run(coef = 2:3)
  one <- run()
  expect_error(contrast_tests(several, "groupD"), "groupB", class = "quillbrook_error_contrast")
  expect_error(contrast_tests(several, 3), class = "quillbrook_error_contrast")
  expect_error(contrast_tests(several, c(1, 2)), class = "quillbrook_error_contrast")
  expect_error(contrast_table(one), "one contrast", class = "quillbrook_error_argument")
  expect_error(contrast_tests(as.data.frame(several)), class = "quillbrook_error_argument")
  # a part of the run takes its own rows of every contrast
  expect_identical(contrast_table(several[3:1, ]), contrast_table(several)[3:1, ])
  welch <- resample_welch(d$x[, 1:8], d$samples$group[1:8], nsim = 5, progress = FALSE)
  expect_error(contrast_tests(welch), class = "quillbrook_error_argument")
  for (bad in list(-0.1, 2, NA, "a")) {
    expect_error(decide_tests(several, p_max = bad), class = "quillbrook_error_argument")
  }
  expect_error(decide_tests(several, adjust = "none-such"), "p.adjust",
               class = "quillbrook_error_argument")
  expect_error(decide_tests(unclass_test(several)), class = "quillbrook_error_argument")
})

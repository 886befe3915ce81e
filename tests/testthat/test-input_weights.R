# Precision weights of the samples (weights =): the weighted fit, weights
# of 0 as missing values, invariances, errors and the replay.
# Oracle: limma's lmFit(weights =) + eBayes().

test_that("estimates and moderated t and F are limma's with the same weights", {
  skip_if_not_installed("limma")
  d <- weight_data()
  x_na <- d$x
  x_na[5, 2] <- NA
  x_na[6, c(1, 7, 8)] <- NA
  w0 <- d$w
  w0[4] <- 0
  cases <- list(
    list(x = d$x, w = d$w, design = ~ batch + group, coef = 3L),
    list(x = x_na, w = d$w, design = ~ batch + group, coef = 3L),
    list(x = d$x, w = w0, design = ~ batch + group, coef = 3L),
    list(x = d$x, w = d$w, design = ~ batch + group, coef = 2:3),
    list(x = d$x, w = d$w, design = ~ group, coef = 2L, block = "subject", rho = 0.3),
    list(x = x_na, w = w0, design = ~ group, coef = 2L, block = "subject", rho = -0.2))
  for (case in cases) {
    info <- paste(deparse(case$design), deparse(case$coef), anyNA(case$x), any(case$w == 0),
                  if (is.null(case$rho)) "" else case$rho)
    res <- resample_lm(case$x, case$design, coef = case$coef, data = d$samples,
                       weights = case$w, block = case$block, correlation = case$rho,
                       var_group = FALSE, trend = FALSE, nsim = 2, progress = FALSE)
    X <- model.matrix(case$design, d$samples)
    fit <- if (is.null(case$block)) limma::lmFit(case$x, X, weights = case$w)
           else limma::lmFit(case$x, X, weights = case$w, block = d$samples[[case$block]],
                             correlation = case$rho)
    expect_limma_fit(res, limma::eBayes(fit), case$coef, info)
  }
})

test_that("weights leave results unchanged where they should", {
  d <- weight_data(rows = 120)
  run <- function(x = d$x, w = d$w, samples = d$samples, ...) {
    set.seed(11)
    resample_lm(x, ~ batch + group, data = samples, weights = w, nsim = 20, progress = FALSE, ...)
  }
  base <- run()
  cols <- c("estimate", "t.moderated", "p.value")
  # only the weights' ratios matter
  expect_equal(run(w = d$w * 1e6)[cols], base[cols], tolerance = 1e-10)
  expect_equal(run(w = d$w * 1e-6)[cols], base[cols], tolerance = 1e-10)
  # samples matched by name: a reordered weight vector and sample table
  o <- c(12:7, 1:6)
  expect_equal(run(w = rev(d$w), samples = d$samples[o, ])[cols], base[cols])
  # a matrix of per-sample weights as an EList stores them
  wm <- matrix(d$w, nrow(d$x), ncol(d$x), byrow = TRUE, dimnames = dimnames(d$x))
  expect_identical(run(w = wm)[cols], base[cols])
  # equal weights are no weights (bit for bit when they are 1)
  expect_identical(run(w = rep(1, 12))[cols], run(w = NULL)[cols])
  expect_equal(run(w = rep(2, 12))[cols], run(w = NULL)[cols], tolerance = 1e-10)
  # a weight of 0 is a missing value: the same draws and p-values
  w0 <- d$w
  w0[c(2, 9)] <- 0
  x_na <- d$x
  x_na[, c(2, 9)] <- NA
  w1 <- w0
  w1[c(2, 9)] <- 1
  expect_identical(run(w = w0)[cols], run(x = x_na, w = w1)[cols])
  # with variance groups and the trend test as well
  expect_equal(run(w = d$w * 1e3, var_group = "group", trend = TRUE)[cols],
               run(var_group = "group", trend = TRUE)[cols], tolerance = 1e-10)
})

test_that("the weights are recorded, printed and replayed", {
  skip_if_not_installed("future")
  d <- weight_data(rows = 60)
  w0 <- d$w
  w0[3] <- 0
  old <- future::plan(future::sequential)
  on.exit(future::plan(old), add = TRUE)
  set.seed(4)
  res <- resample_lm(d$x, ~ batch + group, data = d$samples, weights = w0, nsim = 12,
                     chunk_size = 4, parallel = TRUE, progress = FALSE)
  expect_identical(attr(res, "resample")$model$weights, unname(w0))
  out <- withr::with_options(list(width = 200), capture.output(print(res)))
  expect_true("Weights: precision weights of the samples, 0.25 to 2 (1 of weight 0, taken as missing)" %in% out)
  s2 <- replay_stream(res, d$x, stream = 2)
  expect_identical(s2$m, attr(res, "resample")$streams$n_null[[2]])
  expect_error(replay_stream(res, d$x * 2, stream = 2), class = "quillbrook_error_replay")
})

test_that("weights that are not valid are refused", {
  d <- weight_data(rows = 40)
  wm <- matrix(d$w, nrow(d$x), ncol(d$x), byrow = TRUE, dimnames = dimnames(d$x))
  wm[3, 4] <- 2
  cases <- list(
    length = d$w[-1],
    negative = replace(d$w, 2, -1),
    missing = replace(d$w, 2, NA),
    infinite = replace(d$w, 2, Inf),
    zero = d$w * 0,
    text = as.character(d$w),
    matrix_negative = replace(wm, 5, -1),
    matrix_zero = wm * 0,
    matrix_rows = `rownames<-`(wm, rev(rownames(wm))),
    matrix_columns = cbind(wm, 1),
    matrix_features = wm[-1, ],
    names = stats::setNames(d$w, paste0("z", 1:12)))
  for (i in seq_along(cases)) {
    expect_error(resample_lm(d$x, ~ group, data = d$samples, weights = cases[[i]], nsim = 2,
                             progress = FALSE),
                 class = if (names(cases)[i] == "names") "quillbrook_error_sample_names"
                         else "quillbrook_error_weights",
                 info = names(cases)[i])
  }
  expect_snapshot(error = TRUE, {
    resample_lm(d$x, ~ group, data = d$samples, weights = d$w[-1])
    resample_lm(d$x, ~ group, data = d$samples, weights = replace(d$w, 2:3, c(-1, NA)))
    resample_lm(d$x, ~ group, data = d$samples, weights = replace(wm, 5, -1))
    resample_lm(d$x, ~ group, data = d$samples, weights = cbind(wm, 1))
  })
})

test_that("resample_welch() and resample_oneway() weigh their moderated test", {
  d <- weight_data(rows = 80)
  w0 <- d$w
  w0[5] <- 0
  s3 <- d$samples
  s3$class <- rep(c("u", "v", "w"), 4)
  lm_t <- resample_lm(d$x, ~ group, data = d$samples, weights = w0, var_group = "group",
                      nsim = 2, progress = FALSE)
  welch <- resample_welch(d$x, d$samples$group, weights = w0, nsim = 2, progress = FALSE)
  # the second group minus the first, as resample_lm(~ group)
  expect_equal(welch$t.moderated, lm_t$t.moderated, tolerance = 1e-10)
  expect_true("Weights: precision weights of the samples, 0.25 to 1.5 (1 of weight 0, taken as missing)" %in%
                withr::with_options(list(width = 200), capture.output(print(welch))))
  lm_f <- resample_lm(d$x, ~ class, data = s3, weights = d$w, var_group = "class",
                      coef = c("classv", "classw"), nsim = 2, progress = FALSE)
  oneway <- resample_oneway(d$x, s3$class, weights = d$w, nsim = 2, progress = FALSE)
  expect_equal(oneway$F.moderated, lm_f$F.moderated, tolerance = 1e-10)
  # the classical columns are the unweighted tests on the values present
  expect_equal(welch$t[1], unname(t.test(d$x[1, 7:12], d$x[1, 1:6][-5])$statistic),
               tolerance = 1e-10)
  # only the moderated residual test, unpaired, takes weights
  g <- d$samples$group
  for (call in list(quote(resample_welch(d$x, g, weights = d$w, moderate = FALSE)),
                    quote(resample_welch(d$x, g, weights = d$w, null = "block", moderate = FALSE)),
                    quote(resample_welch(d$x, g, weights = d$w, pair = rep(1:6, 2))),
                    quote(resample_oneway(d$x, s3$class, weights = d$w, null = "permutation")))) {
    expect_error(eval(call), class = "quillbrook_error_weights", info = deparse(call))
  }
  skip_if_not_installed("future")
  old <- future::plan(future::sequential)
  on.exit(future::plan(old), add = TRUE)
  run <- resample_welch(d$x, g, weights = w0, nsim = 8, chunk_size = 4, parallel = TRUE,
                        progress = FALSE)
  expect_identical(replay_stream(run, d$x, g, 2)$m, attr(run, "resample")$streams$n_null[[2]])
})

test_that("weights by observation: invariances, replay and the null", {
  d <- weight_data(rows = 150)
  set.seed(9)
  W <- matrix(stats::runif(length(d$x), 0.2, 3), nrow(d$x), dimnames = dimnames(d$x))
  run <- function(x = d$x, w = W, samples = d$samples, ...) {
    set.seed(12)
    resample_lm(x, ~ batch + group, data = samples, weights = w, nsim = 30, progress = FALSE, ...)
  }
  base <- run()
  cols <- c("estimate", "t.moderated", "p.value")
  # the draws do not depend on the chunk size
  expect_identical(run(chunk_size = 7)[cols], base[cols])
  expect_equal(run(w = W * 1e-6)[cols], base[cols], tolerance = 1e-10)
  expect_equal(run(x = d$x * 1e3 + 1e4)$t.moderated, base$t.moderated, tolerance = 1e-8)
  # a covariate's unit does not move the statistics
  dosed <- function(unit) {
    s <- d$samples
    s$dose <- seq(0, 2, length.out = 12)^2 * unit
    resample_lm(d$x, ~ dose + group, data = s, coef = "groupb", weights = W, nsim = 2,
                progress = FALSE)$t.moderated
  }
  expect_equal(dosed(1e6), dosed(1), tolerance = 1e-10)
  expect_equal(dosed(1e-6), dosed(1), tolerance = 1e-10)
  # samples reordered with their weights and annotation: the same statistics
  o <- c(12:7, 1:6)
  expect_equal(run(x = d$x[, o], w = W[, o], samples = d$samples[o, ])$t.moderated,
               base$t.moderated, tolerance = 1e-10)
  # per-sample weights given as a matrix of equal rows are the vector's
  wv <- matrix(d$w, nrow(d$x), 12, byrow = TRUE, dimnames = dimnames(d$x))
  expect_identical(run(w = wv)[cols], run(w = d$w)[cols])
  # equal weights by observation fit as the unweighted model
  one <- matrix(1, nrow(d$x), 12)
  one[1, 1] <- 1 + 1e-15
  expect_equal(run(w = one)[c("estimate", "t.moderated")], run(w = NULL)[c("estimate", "t.moderated")],
               tolerance = 1e-10)
  # with variance groups too, and the trend
  expect_equal(run(w = W * 5, var_group = "group", trend = TRUE)[cols],
               run(var_group = "group", trend = TRUE)[cols], tolerance = 1e-10)
  out <- withr::with_options(list(width = 200), capture.output(print(base)))
  expect_true(any(grepl("^Weights: precision weights by observation, 0.2", out)))
  skip_if_not_installed("future")
  old <- future::plan(future::sequential)
  on.exit(future::plan(old), add = TRUE)
  set.seed(4)
  par <- resample_lm(d$x, ~ batch + group, data = d$samples, weights = W, nsim = 12,
                     chunk_size = 4, parallel = TRUE, progress = FALSE)
  expect_identical(replay_stream(par, d$x, stream = 3)$m,
                   attr(par, "resample")$streams$n_null[[3]])
})

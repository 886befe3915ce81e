# The classical tests with the sampler and null of earlier versions, which
# the oracles below rebuild from the simulators.
classic <- function(fun) {
  function(x, group, ..., sampler = "sample.int", moderate = FALSE) {
    fun(x, group, ..., sampler = sampler, moderate = moderate)
  }
}
welch_classic <- classic(resample_welch)
oneway_classic <- classic(resample_oneway)

# Data with no effect: normal features, no missing values.
null_data <- function(rows, cols, seed) {
  set.seed(seed)
  matrix(rnorm(rows * cols), nrow = rows, dimnames = list(sprintf("f%04d", seq_len(rows)), NULL))
}

# The p-value definition applied to a full matrix of null statistics.
p_from_null <- function(obs, null) p_by_definition(obs, null)

# Standardised residuals of every feature, pooled features in rows.
std_residuals <- function(x, g, spread) {
  g <- factor(g)
  means <- sapply(levels(g), function(l) rowMeans(x[, g == l, drop = FALSE]))
  n <- as.vector(table(g))
  (x - means[, as.integer(g)]) / outer(spread, sqrt((n - 1) / n)[as.integer(g)])
}

test_that("resample_welch reports Welch t, sp and mean difference as t.test does", {
  x <- null_data(5, 7, 1)
  g <- c("b", "a", "b", "a", "a", "b", "a")
  res <- welch_classic(x, g, nsim = 2, progress = FALSE)
  # the effect is the second group minus the first, the reference
  expect_identical(attr(res, "resample")$contrast, "b - a")
  for (j in 1:5) {
    tt <- t.test(x[j, g == "b"], x[j, g == "a"])
    expect_equal(res$t[j], unname(tt$statistic), tolerance = 1e-12)
    expect_equal(res$diff[j], unname(tt$estimate[1] - tt$estimate[2]), tolerance = 1e-12)
    fit <- lm(x[j, ] ~ g)
    expect_equal(res$sp[j], summary(fit)$sigma, tolerance = 1e-12)
  }
  expect_identical(rownames(res), rownames(x))
  expect_s3_class(res, c("quillbrook_test", "data.frame"))
  expect_named(res, c("t", "sp", "diff", "conf.low", "conf.high", "p.value", "p.adjusted"))
})

test_that("resample_oneway reports F and rmse as oneway.test and lm do", {
  x <- null_data(4, 9, 2)
  g <- rep(c("x", "y", "z"), 3)
  res <- oneway_classic(x, g, nsim = 2, progress = FALSE)
  for (j in 1:4) {
    expect_equal(res$F[j], unname(oneway.test(x[j, ] ~ g, var.equal = TRUE)$statistic),
                 tolerance = 1e-12)
    expect_equal(res$rmse[j], summary(lm(x[j, ] ~ g))$sigma, tolerance = 1e-12)
  }
  expect_named(res, c("F", "rmse", "p.value", "p.adjusted"))
})

test_that("p-values are those of the pooled null built from the standardised residuals", {
  x <- null_data(30, 8, 3)
  x[1:3, 1:3] <- x[1:3, 1:3] + 2
  g2 <- rep(c("a", "b"), c(3, 5))
  g3 <- rep(c("a", "b", "c"), c(3, 3, 2))
  w <- row_welch(x, g2)
  o <- row_oneway(x, g3)
  pool2 <- as.vector(std_residuals(x, g2, w$sp))
  z3 <- std_residuals(x, g3, o$rmse)
  cases <- list(
    list(fun = welch_classic, g = g2, null = "residual", obs = abs(w$t), oracle = function()
      abs(simulate_two_group(pool2, w$sp, 3, 5, nsim = 7)$t)),
    list(fun = welch_classic, g = g2, null = "block", obs = abs(w$t), oracle = function()
      abs(simulate_two_group(pool2, w$sp, 3, 5, nsim = 7, method = "block")$t)),
    list(fun = oneway_classic, g = g3, null = "residual", obs = o$F, oracle = function()
      simulate_oneway(as.vector(z3), o$rmse, g3, nsim = 7)$F),
    list(fun = oneway_classic, g = g3, null = "permutation", obs = o$F, oracle = function()
      permute_oneway(z3, g3, nsim = 7, scale = o$rmse)$F)
  )
  for (case in cases) {
    set.seed(11)
    res <- case$fun(x, case$g, nsim = 7, null = case$null, progress = FALSE)
    set.seed(11)
    null <- case$oracle()
    expect_equal(res$p.value, p_from_null(case$obs, null), tolerance = 1e-15, info = case$null)
    expect_identical(res$p.adjusted, p.adjust(res$p.value, "BH"), info = case$null)
    expect_identical(attr(res, "resample")$n_null, as.double(length(null)), info = case$null)
  }
})

test_that("p-values are uniform without effects and small for planted effects", {
  rows <- 1500
  cases <- list(
    list(fun = welch_classic, g = rep(c("a", "b"), each = 4), null = "residual"),
    list(fun = welch_classic, g = rep(c("a", "b"), c(3, 6)), null = "block"),
    list(fun = oneway_classic, g = rep(c("a", "b", "c"), each = 3), null = "residual"),
    list(fun = oneway_classic, g = rep(c("a", "b", "c"), c(4, 3, 3)), null = "permutation")
  )
  for (case in cases) {
    x <- null_data(rows, length(case$g), 21)
    set.seed(22)
    p <- case$fun(x, case$g, nsim = 40, null = case$null, progress = FALSE)$p.value
    # Largest distance between the empirical distribution of the p-values
    # and the uniform; the 1% critical value of the KS test is about 0.042.
    grid <- seq(0.01, 1, by = 0.01)
    expect_lt(max(abs(ecdf(p)(grid) - grid)), 0.042)
    expect_gt(min(p), 0)
    expect_lte(max(p), 1)

    effect <- x
    first <- case$g == case$g[1]
    effect[1:25, first] <- effect[1:25, first] + 10
    set.seed(23)
    res <- case$fun(effect, case$g, nsim = 40, null = case$null, progress = FALSE)
    found <- which(res$p.adjusted <= 0.05)
    expect_gte(sum(found <= 25), 24, label = case$null)
    # BH at 5% lets about 1.3 false discoveries through on average here
    expect_lte(sum(found > 25), 4, label = case$null)
  }
})

test_that("set.seed reproduces a run exactly; chunking does not change it", {
  x <- null_data(40, 6, 4)
  g2 <- rep(1:2, 3)
  g3 <- rep(1:3, 2)
  cases <- list(
    list(fun = welch_classic, g = g2, null = "residual", sampler = "sample.int"),
    list(fun = welch_classic, g = g2, null = "residual", sampler = "lattice"),
    list(fun = welch_classic, g = g2, null = "block", sampler = "sample.int"),
    list(fun = oneway_classic, g = g3, null = "residual", sampler = "sample.int"),
    list(fun = oneway_classic, g = g3, null = "residual", sampler = "lattice"),
    list(fun = oneway_classic, g = g3, null = "permutation", sampler = "sample.int")
  )
  for (case in cases) {
    info <- paste(case$null, case$sampler)
    run <- function(chunk_size) {
      set.seed(99)
      res <- case$fun(x, case$g, nsim = 10, null = case$null, sampler = case$sampler,
                      chunk_size = chunk_size, progress = FALSE)
      list(res = res, seed = .Random.seed)
    }
    one <- run(10)
    expect_identical(run(10), one, info = info)
    for (size in c(1, 3, 4, 20)) {
      chunked <- run(size)
      expect_identical(chunked$res$p.value, one$res$p.value, info = info)
      expect_identical(attr(chunked$res, "resample")$null_sample,
                       attr(one$res, "resample")$null_sample, info = info)
      expect_identical(chunked$seed, one$seed, info = info)
    }
    set.seed(100)
    other <- case$fun(x, case$g, nsim = 10, null = case$null, sampler = case$sampler,
                      progress = FALSE)
    expect_false(identical(other$p.value, one$res$p.value), info = info)
    expect_identical(attr(one$res, "resample")$chunk_size, 10L)
  }
  # the two samplers draw differently from the same seed
  set.seed(5)
  a <- welch_classic(x, g2, nsim = 5, progress = FALSE)
  set.seed(5)
  b <- welch_classic(x, g2, nsim = 5, sampler = "lattice", progress = FALSE)
  expect_false(identical(a$p.value, b$p.value))
})

test_that("the result records the seed, the generator and the run", {
  x <- null_data(10, 6, 5)
  set.seed(7)
  seed <- .Random.seed
  res <- welch_classic(x, rep(c("u", "v"), 3), nsim = 3, progress = FALSE)
  info <- attr(res, "resample")
  expect_identical(info$seed, seed)
  expect_identical(info$rng_kind, RNGkind())
  expect_identical(info[c("test", "statistic", "groups", "sizes", "null", "sampler", "nsim")],
                   list(test = "welch", statistic = "t", groups = c("u", "v"),
                        sizes = c(3L, 3L), null = "residual", sampler = "sample.int",
                        nsim = 3L))
  expect_identical(info$pooled, 10L)
  expect_identical(info$pool_size, 60L)
  expect_length(info$null_sample, 30L)
})

test_that("features that keep too few values, or an infinite one, get NA and leave the rest unchanged", {
  x <- null_data(25, 8, 6)
  bad <- c(2, 9, 17)
  y <- x
  y[2, c(1, 3, 5)] <- NA       # one value left in group "a" (class "a": none)
  y[9, c(1, 3, 5)] <- NaN
  y[17, 8] <- Inf
  g2 <- rep(c("a", "b"), 4)
  g3 <- rep(c("a", "b", "c", "c"), 2)
  cases <- list(
    list(fun = welch_classic, g = g2, null = "residual", cols = c("t", "sp", "diff")),
    list(fun = welch_classic, g = g2, null = "block", cols = c("t", "sp", "diff")),
    list(fun = oneway_classic, g = g3, null = "residual", cols = c("F", "rmse")),
    list(fun = oneway_classic, g = g3, null = "permutation", cols = c("F", "rmse"))
  )
  for (case in cases) {
    set.seed(8)
    full <- case$fun(y, case$g, nsim = 6, null = case$null, progress = FALSE)
    set.seed(8)
    sub <- case$fun(y[-bad, ], case$g, nsim = 6, null = case$null, progress = FALSE)
    expect_true(all(is.na(as.matrix(full[bad, c(case$cols, "p.value", "p.adjusted")]))),
                info = case$null)
    # the other features: identical statistics, p-values and BH adjustment
    expect_identical(lapply(full[-bad, ], identity), lapply(sub, identity), info = case$null)
    expect_identical(rownames(full)[-bad], rownames(sub))
    expect_identical(attr(full, "resample")$pooled, 22L)
  }
})

test_that("features with missing values are tested on the values present, against the null of their sizes", {
  x <- null_data(40, 8, 16)
  g <- rep(c("a", "b"), each = 4)
  y <- x
  y[3, 2] <- NA                  # 3 vs 4
  y[5, c(1, 8)] <- NA            # 3 vs 3
  y[6, 4] <- NaN                 # 3 vs 4, with feature 3
  w <- row_welch(x, g)
  pool <- as.vector(std_residuals(x[-c(3, 5, 6), ], g, w$sp[-c(3, 5, 6)]))
  sp <- w$sp[-c(3, 5, 6)]
  set.seed(17)
  res <- welch_classic(y, g, nsim = 5, progress = FALSE)
  # the complete features' null, then one null per pattern of sizes, in the
  # order the patterns first occur, each drawn from the same pool and scales
  set.seed(17)
  main <- simulate_two_group(pool, sp, 4, 4, nsim = 5)$t
  null34 <- simulate_two_group(pool, sp, 3, 4, nsim = 5)$t
  null33 <- simulate_two_group(pool, sp, 3, 3, nsim = 5)$t
  for (j in c(3, 5, 6)) {
    v <- y[j, ]
    tt <- t.test(v[5:8][!is.na(v[5:8])], v[1:4][!is.na(v[1:4])])
    expect_equal(res$t[j], unname(tt$statistic), tolerance = 1e-12)
    expect_equal(c(res$conf.low[j], res$conf.high[j]), as.vector(tt$conf.int), tolerance = 1e-10)
  }
  # each pattern's features against its own null
  expect_equal(res$p.value[c(3, 6)], p_from_null(abs(res$t[c(3, 6)]), abs(null34)), tolerance = 1e-15)
  expect_equal(res$p.value[5], p_from_null(abs(res$t[5]), abs(null33)), tolerance = 1e-15)
  expect_equal(res$p.value[-c(3, 5, 6)], p_from_null(abs(res$t[-c(3, 5, 6)]), abs(main)),
               tolerance = 1e-15)
  expect_identical(res$p.adjusted, p.adjust(res$p.value, "BH"))
  parts <- attr(res, "resample")$partial
  expect_identical(lapply(parts, `[[`, "sizes"), list(c(a = 3L, b = 4L), c(a = 3L, b = 3L)))
  expect_identical(vapply(parts, `[[`, 1L, "features"), c(2L, 1L))

  # the moderated tests and the one-way test give every such feature a p-value too
  for (run in list(function(z) resample_welch(z, g, nsim = 5, progress = FALSE),
                   function(z) resample_oneway(z, rep(1:2, each = 4), nsim = 5, progress = FALSE),
                   function(z) resample_oneway(z, rep(1:2, each = 4), nsim = 5, moderate = FALSE,
                                               progress = FALSE))) {
    r <- withr::with_seed(3, run(y))
    expect_false(anyNA(r$p.value))
  }
})

test_that("features without variation within groups stay out of the pool", {
  x <- null_data(20, 6, 9)
  g <- rep(c("a", "b"), each = 3)
  y <- x
  y[3, ] <- 5                        # constant
  y[4, ] <- rep(c(1, 2), each = 3)   # constant within groups, groups differ
  set.seed(10)
  res <- welch_classic(y, g, nsim = 5, progress = FALSE)
  set.seed(10)
  sub <- welch_classic(y[-(3:4), ], g, nsim = 5, progress = FALSE)
  m <- attr(res, "resample")$n_null
  expect_identical(m, 5 * 18)
  expect_identical(res$t[3:4], c(0, Inf))
  expect_identical(res$p.value[3:4], c(1, 1 / (1 + m)))
  # the same null; the constant feature's t of 0 only tells apart the
  # features whose counts tie with it, by less than one null statistic
  expect_lt(max(abs(res$p.value[-(3:4)] - sub$p.value)), 1 / (1 + m))
  expect_identical(rank(res$p.value[-(3:4)]), rank(sub$p.value))

  set.seed(10)
  res <- oneway_classic(y, g, nsim = 5, progress = FALSE)
  # a constant feature carries no evidence, in either test
  expect_true(is.nan(res$F[3]))
  expect_identical(res$p.value[3], 1)
  expect_identical(res$F[4], Inf)
  expect_identical(res$p.value[4], 1 / (1 + m))
})

test_that("data frames, duplicated feature names and group codings are accepted", {
  x <- null_data(12, 6, 12)
  rownames(x)[2] <- rownames(x)[1]
  g <- rep(c(TRUE, FALSE), 3)
  set.seed(1)
  a <- welch_classic(as.data.frame(x), g, nsim = 3, progress = FALSE)
  set.seed(1)
  b <- welch_classic(unname(x), factor(g, levels = c(FALSE, TRUE)), nsim = 3, progress = FALSE)
  expect_identical(rownames(a), make.unique(rownames(x)))
  expect_identical(attr(a, "resample")$groups, c("FALSE", "TRUE"))
  expect_identical(a$p.value, b$p.value)
  set.seed(1)
  c <- oneway_classic(x, rep(1:3, 2), nsim = 3, progress = FALSE)
  expect_identical(attr(c, "resample")$groups, c("1", "2", "3"))
})

test_that("the progress bar shows in interactive sessions, or where asked for", {
  # whether a bar is wanted: the argument, else the option, else interactive()
  cases <- list(
    list(progress = NULL, option = NULL, interactive = FALSE, want = FALSE),
    list(progress = NULL, option = NULL, interactive = TRUE, want = TRUE),
    list(progress = NULL, option = TRUE, interactive = FALSE, want = TRUE),
    list(progress = NULL, option = FALSE, interactive = TRUE, want = FALSE),
    list(progress = TRUE, option = FALSE, interactive = FALSE, want = TRUE),
    list(progress = FALSE, option = TRUE, interactive = TRUE, want = FALSE)
  )
  for (case in cases) {
    got <- withr::with_options(list(quillbrook.progress = case$option),
      quillbrook:::check_progress(case$progress, interactive = case$interactive))
    expect_identical(got, case$want, label = deparse(case))
  }
  # and what a run prints, in this session (a script: not interactive)
  skip_if(interactive())
  x <- null_data(200, 6, 13)
  g <- rep(1:2, 3)
  # cli's logger reports every bar created, however short the run
  withr::local_options(cli.progress_show_after = 0, cli.progress_handlers_only = "logger",
                       quillbrook.progress = NULL)
  run <- function(...) {
    out <- capture.output(invisible(welch_classic(x, g, nsim = 4, chunk_size = 1, ...)),
                          type = "output")
    any(grepl("created", out))
  }
  expect_false(run())
  expect_false(run(progress = FALSE))
  expect_true(run(progress = TRUE))
  withr::local_options(quillbrook.progress = TRUE)
  expect_true(run())
})

test_that("bad arguments are refused before any random draw", {
  x <- null_data(6, 6, 14)
  g <- rep(c("a", "b"), 3)
  set.seed(3)
  before <- .Random.seed
  expect_snapshot(error = TRUE, {
    resample_welch(x, rep(1:3, 2))
    resample_welch(x, c("a", "a", "a", "a", "a", "b"))
    resample_welch(x, g, nsim = 0)
    resample_welch(x, g, nsim = 2.5)
    resample_welch(x, g, null = "bootstrap")
    resample_welch(x, g, null = "block", sampler = "lattice")
    resample_welch(x, g, chunk_size = 0)
    resample_welch(x, g, progress = NA)
    resample_welch(x[0, ], g)
    resample_welch(matrix(NA_real_, 3, 6), g)
    resample_welch("x", g)
    resample_welch(x, g[-1])
    resample_oneway(x, rep("a", 6))
    resample_oneway(x, rep(1:3, c(1, 2, 3)))
    resample_oneway(x, rep(1:3, 2), null = "permutation", sampler = "lattice")
    resample_oneway(matrix(1, 3, 6), rep(1:3, 2))
  })
  expect_identical(.Random.seed, before)

  old <- RNGkind("Wichmann-Hill")
  on.exit(RNGkind(old[1]))
  set.seed(3)
  before <- .Random.seed
  expect_snapshot(error = TRUE, resample_welch(x, g, sampler = "lattice"))
  expect_identical(.Random.seed, before)
  # the default sampler works with any generator
  expect_no_error(resample_welch(x, g, nsim = 2, progress = FALSE))
})

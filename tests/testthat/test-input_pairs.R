# Paired data: a subject effect shared by a subject's two columns (`subject`
# SDs of the noise), an effect of `effect` noise SDs in group a on the first
# `effect_rows` features, and feature scales that differ.
paired_data <- function(rows, n, subject = 5, effect_rows = 0, effect = 0, seed = 1) {
  set.seed(seed)
  s <- sqrt(4 / rchisq(rows, 4))
  subj <- matrix(rnorm(rows * n, sd = subject), rows)
  x <- (cbind(subj, subj) + matrix(rnorm(rows * 2 * n), rows)) * s
  hit <- seq_len(effect_rows)
  x[hit, 1:n] <- x[hit, 1:n] + effect * s[hit]
  list(x = x, g = rep(c("a", "b"), each = n), id = rep(sprintf("s%d", 1:n), 2))
}

test_that("the paired statistics are t.test(paired = TRUE)'s and limma's on the differences", {
  d <- paired_data(300, 5, seed = 61)
  x <- d$x
  x[7, 3] <- NA
  ord <- c(8, 2, 10, 5, 1, 7, 3, 9, 4, 6)          # columns in any order
  x <- x[, ord]
  g <- d$g[ord]
  id <- d$id[ord]
  a <- x[, g == "a"][, order(id[g == "a"])]
  b <- x[, g == "b"][, order(id[g == "b"])]
  plain <- resample_welch(x, g, pair = id, nsim = 2, moderate = FALSE, level = 0.9,
                          progress = FALSE)
  expect_named(plain, c("t", "sp", "diff", "conf.low", "conf.high", "p.value", "p.adjusted"))
  # feature 7 has lost one value: it is tested on its four complete pairs
  for (j in 1:8) {
    keep <- !is.na(a[j, ] - b[j, ])
    # b - a: the second group minus the first
    tt <- t.test(b[j, keep], a[j, keep], paired = TRUE, conf.level = 0.9)
    expect_equal(unlist(plain[j, c("t", "sp", "diff", "conf.low", "conf.high")]),
                 c(t = unname(tt$statistic), sp = sd(b[j, keep] - a[j, keep]),
                   diff = unname(tt$estimate), conf.low = tt$conf.int[1],
                   conf.high = tt$conf.int[2]), tolerance = 1e-10)
  }

  # moderated: limma's one-sample moderated t of the differences (with
  # feature 7 on its own residual df), and limma's ~ subject + group
  mod <- resample_welch(x, g, pair = id, nsim = 2, level = 0.9, trend = FALSE, progress = FALSE)
  fit <- limma::eBayes(limma::lmFit(b - a))
  top <- limma::topTable(fit, number = Inf, sort.by = "none", confint = 0.9)
  expect_equal(mod$t.moderated, top$t, tolerance = 1e-8)
  expect_equal(cbind(mod$conf.low, mod$conf.high), unname(cbind(top$CI.L, top$CI.R)),
               tolerance = 1e-8)
  design <- model.matrix(~ factor(id) + factor(g))
  full <- limma::eBayes(limma::lmFit(x, design))
  expect_equal(mod$t.moderated, unname(full$t[, ncol(design)]), tolerance = 1e-8)
  expect_identical(mod$t, plain$t)
  info <- attr(mod, "resample")
  expect_identical(info[c("paired", "pairs", "sampler")],
                   list(paired = TRUE, pairs = 5L, sampler = "lattice"))
  expect_equal(info$prior$df, fit$df.prior, tolerance = 1e-8)
  out <- capture.output(print(mod))
  expect_match(out[1], "Paired t tests with a resampled null: diff = \"b\" - \"a\" (paired)", fixed = TRUE)
  expect_match(out[2], "5 pairs", fixed = TRUE)
})

test_that("bad subject ids are refused in the user's terms before any draw", {
  x <- matrix(rnorm(40), 5)
  g <- rep(c("a", "b"), each = 4)
  set.seed(1)
  before <- get_seed()
  expect_snapshot(error = TRUE, {
    resample_welch(x, g, pair = list(1, 2, 3, 4, 1, 2, 3, 4))
    resample_welch(x, g, pair = 1:4)
    resample_welch(x, g, pair = c(1:4, 1:3, NA))
    resample_welch(x, g, pair = c(1, 1, 2, 3, 1, 2, 3, 4))
    resample_welch(x, g, pair = c("p", "q", "r", "s", "p", "q", "r", "t"))
    resample_welch(x, g, pair = rep(1:4, 2), null = "block", moderate = FALSE)
  })
  expect_identical(get_seed(), before)
})

test_that("the paired null is calibrated under strong subject effects and has power", {
  rows <- 3000
  d <- paired_data(rows, 4, subject = 5, seed = 62)
  for (moderate in c(TRUE, FALSE)) {
    p <- withr::with_seed(63, resample_welch(d$x, d$g, pair = d$id, nsim = 30,
                                             moderate = moderate, progress = FALSE))$p.value
    # within four binomial standard errors; the plain null, like the unpaired
    # one at small n, may be conservative
    expect_lt(mean(p < 0.05), 0.05 + 4 * sqrt(0.05 * 0.95 / rows), label = moderate)
    if (moderate) expect_gt(mean(p < 0.05), 0.05 - 4 * sqrt(0.05 * 0.95 / rows))
    expect_lt(mean(p < 0.01), 0.01 + 4 * sqrt(0.01 * 0.99 / rows), label = moderate)
    expect_identical(sum(p.adjust(p, "BH") < 0.05), 0L, label = moderate)
  }
  # 40 of 400 features shifted by 3 noise SDs: the subjects' spread hides
  # them from the unpaired test, not from the paired one
  d <- paired_data(400, 4, subject = 5, effect_rows = 40, effect = 3, seed = 64)
  paired <- withr::with_seed(65, resample_welch(d$x, d$g, pair = d$id, nsim = 100,
                                                progress = FALSE))
  unpaired <- withr::with_seed(65, resample_welch(d$x, d$g, nsim = 100, progress = FALSE))
  found <- which(paired$p.adjusted < 0.05)
  expect_gte(length(found), 10)
  expect_lte(mean(found > 40), 0.2)
  expect_gte(sum(paired$p.value[1:40] < 0.05), 30)
  expect_lte(sum(unpaired$p.value[1:40] < 0.05), 5)
})

test_that("paired runs do not depend on the chunk size", {
  d <- paired_data(50, 3, seed = 66)
  for (moderate in c(TRUE, FALSE)) {
    run <- function(chunk_size) {
      set.seed(67)
      res <- resample_welch(d$x, d$g, pair = d$id, nsim = 9, chunk_size = chunk_size,
                            moderate = moderate, progress = FALSE)
      list(p = res$p.value, seed = get_seed(), m = attr(res, "resample")$n_null)
    }
    whole <- run(NULL)
    expect_identical(run(1), whole, label = moderate)
    expect_identical(run(4), whole, label = moderate)
    expect_identical(whole$m, 9 * 50)
  }
})

test_that("a parallel paired run is reproduced by replay_stream() given its pairs", {
  skip_if_not_installed("future")
  d <- paired_data(40, 3, seed = 68)
  set.seed(69)
  res <- resample_welch(d$x, d$g, pair = d$id, nsim = 6, chunk_size = 2, parallel = TRUE,
                        progress = FALSE)
  set.seed(69)
  again <- resample_welch(d$x, d$g, pair = d$id, nsim = 6, chunk_size = 2, parallel = TRUE,
                          progress = FALSE)
  expect_identical(again$p.value, res$p.value)
  s2 <- replay_stream(res, d$x, d$g, 2, pair = d$id)
  expect_identical(s2$m, attr(res, "resample")$streams$n_null[[2]])
  expect_error(replay_stream(res, d$x, d$g, 2), "paired run: give its `pair`", fixed = TRUE)
})

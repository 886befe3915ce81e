# The joint nulls' setups: the rotation's coordinates and the residual
# permutations (Freedman-Lane) as maps of them.

test_that("a permutation replicate's t is lm()'s on Freedman-Lane permuted data", {
  set.seed(4)
  m <- 6
  n <- 12
  x <- matrix(rnorm(m * n), m)
  d <- data.frame(b = rep(c("u", "v"), 6), g = rep(c("a", "b"), each = 6))
  X0 <- model.matrix(~ b, d)
  X <- model.matrix(~ b + g, d)
  res <- withr::with_seed(9, resample_lm(x, ~ b + g, data = d, null = "permutation",
                                         moderate = FALSE, nsim = 2, progress = FALSE))
  kept <- attr(res, "resample")$null_sample
  # the same draws: sample.int() within each batch, replicate by replicate
  withr::local_seed(9)
  for (b in 1:2) {
    perm <- seq_len(n)
    for (s in split(seq_len(n), d$b)) perm[s] <- s[sample.int(length(s))]
    expected <- apply(x, 1, function(y) {
      f0 <- lm.fit(X0, y)
      star <- f0$fitted.values + f0$residuals[order(perm)]
      summary(lm(star ~ X - 1))$coefficients[3, 3]
    })
    expect_equal(kept[(b - 1) * m + seq_len(m)], expected, tolerance = 1e-10)
  }
  expect_equal(res$t, apply(x, 1, function(y) summary(lm(y ~ X - 1))$coefficients[3, 3]),
               tolerance = 1e-10)
})

test_that("the permutation null refuses samples it cannot exchange", {
  set.seed(2)
  x <- matrix(rnorm(40 * 12), 40)
  d <- data.frame(g = rep(c("a", "b"), each = 6), dose = rnorm(12), subject = rep(1:6, 2))
  holes <- x
  holes[3, 4] <- NA
  cases <- list(
    list(x = holes, design = ~ g, args = list(), msg = "missing values"),
    list(x = x, design = ~ g, args = list(weights = rep(1:2, 6)), msg = "no `weights`"),
    list(x = x, design = ~ g, args = list(block = "subject"), msg = "no `block`"),
    list(x = x, design = ~ g, args = list(var_group = "g"), msg = "one variance group"),
    list(x = x, design = ~ dose + g, args = list(), msg = "must be factors"),
    list(x = x[, c(1:3, 7:9)], design = ~ g, args = list(data = d[c(1:3, 7:9), ]),
         msg = "20 distinct permutations")
  )
  for (case in cases) {
    args <- c(list(case$x, case$design, null = "permutation"), case$args)
    if (is.null(args$data)) args$data <- d
    before <- withr::with_seed(1, {
      expect_error(do.call(resample_lm, args), case$msg, fixed = TRUE,
                   class = "quillbrook_error_argument", label = case$msg)
      stats::runif(1)
    })
    # refused before any draw
    expect_identical(before, withr::with_seed(1, stats::runif(1)), label = case$msg)
  }
})

test_that("with independent features the permutation null's p.fwer is Holm's within error", {
  set.seed(15)
  m <- 300
  x <- matrix(rnorm(m * 12), m)
  g <- rep(c("a", "b"), each = 6)
  x[1:15, 7:12] <- x[1:15, 7:12] + 2.5
  res <- withr::with_seed(16, resample_lm(x, ~ g, data = data.frame(g = g), moderate = FALSE,
                                          nsim = 2000, progress = FALSE, null = "permutation"))
  exact <- 2 * stats::pt(abs(res$t), 10, lower.tail = FALSE)
  holm <- stats::p.adjust(exact, "holm")
  top <- order(exact)[1:15]
  near <- holm[top] > 0.01 & holm[top] < 0.5
  err <- 4 * sqrt(holm[top][near] * (1 - holm[top][near]) / 2000) + 0.02
  expect_true(all(abs(res$p.fwer[top][near] - holm[top][near]) <= err))
  expect_match(paste(capture.output(print(res)), collapse = " "), "Freedman-Lane", fixed = TRUE)
})

# The pools' normal scores: the bits of the R expression they replace,
# in the pools' order, without the residuals that cannot be scored.

test_that("scores are those of pbeta() and qnorm() in R, bit for bit, group by group", {
  set.seed(8)
  m <- 40
  df <- rep(c(1, 2, 4, 9), length.out = m)
  df[5] <- NA                      # not fitted
  rss <- rchisq(m, 3)
  rss[6] <- 0                      # no spread: left out
  v <- runif(m, 0.5, 2)
  # two parts (patterns), residuals by sample, samples in groups 1 and 2
  parts <- list(list(rows = 1:25, r = matrix(rnorm(25 * 4), 25), group = c(1L, 1L, 2L, 2L)),
                list(rows = 26:40, r = matrix(rnorm(15 * 3) * 3, 15), group = c(2L, 1L, 2L)))
  parts[[1]]$r[3, 2] <- NA         # a residual without leverage
  got <- .Call(quillbrook:::nt_residual_scores, parts, df, rss, v, 2L)

  # the expression the native routine replaces
  value <- unlist(lapply(parts, function(p) as.vector(p$r)))
  row <- unlist(lapply(parts, function(p) rep(p$rows, ncol(p$r))))
  group <- unlist(lapply(parts, function(p) rep(p$group, each = nrow(p$r))))
  s <- ifelse(df >= 2, sqrt(rss / df), sqrt(v))[row]
  use <- is.finite(s) & s > 0 & !is.na(value)
  r <- value[use] / s[use]
  d <- df[row][use]
  b <- d >= 2
  q <- stats::pbeta(pmin(r[b]^2 / d[b], 1), 0.5, (d[b] - 1) / 2)
  r[b] <- sign(r[b]) * stats::qnorm(pmin((1 + q) / 2, 1 - 2^-53))
  want <- lapply(1:2, function(g) r[group[use] == g])
  expect_identical(got, want)
  expect_false(any(row[use] %in% c(5, 6)))
  # with one residual df a residual keeps its value over sqrt(v)
  one <- .Call(quillbrook:::nt_residual_scores, list(list(rows = 1L, r = matrix(1.5), group = 1L)),
               1, 7, 4, 1L)
  expect_identical(one, list(0.75))
  # a residual at its bound (t^2 = df) gets the largest finite score
  edge <- quillbrook:::residual_scores(c(-2, 2, 0), c(4, 4, 4))
  expect_identical(edge, c(-1, 1, 0) * stats::qnorm(1 - 2^-53))
})

test_that("bad parts are refused before any score", {
  ok <- list(rows = 1:2, r = matrix(1, 2, 2), group = 1:2)
  cases <- list(
    list(parts = list(modifyList(ok, list(group = c(1L, 3L)))), msg = "group out of range"),
    list(parts = list(modifyList(ok, list(rows = c(1L, 9L)))), msg = "feature index out of range"),
    list(parts = list(modifyList(ok, list(rows = 1L))), msg = "one row per feature"),
    list(parts = list(modifyList(ok, list(group = 1L))), msg = "one group per column"))
  for (cs in cases) {
    expect_error(.Call(quillbrook:::nt_residual_scores, cs$parts, c(3, 3), c(1, 1), c(1, 1), 2L),
                 cs$msg, fixed = TRUE)
  }
  expect_error(.Call(quillbrook:::nt_residual_scores, list(ok), c(3, 3), 1, c(1, 1), 2L),
               "one entry per feature", fixed = TRUE)
})

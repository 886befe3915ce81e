# The native fit of every feature on one pattern of samples, against lm().

# The pattern record fit_features() passes, for samples `s` of design X
# whitened by `sw` (one factor per sample of X).
fit_pattern <- function(X, s, sw, C, group, G = max(group)) {
  b <- quillbrook:::pattern_basis(X[s, , drop = FALSE] * sw[s], C, sw[s])
  list(b = b, pattern = list(samples = s, sw = sw[s], basis = b$basis, standard = b$standard,
                             estimate = b$estimate, group = group[s], groups = G, lev = 1 - b$h,
                             rank = b$rank, constant_free = b$constant_free))
}

test_that("nt_lm_fit gives lm()'s residuals, estimates and t on each pattern", {
  set.seed(7)
  n <- 10
  X <- cbind(1, batch = rep(0:1, 5), group = rep(0:1, each = 5))
  x <- matrix(rnorm(6 * n, sd = 3), 6) * c(1, 1e-3, 1e3, 1, 1, 1)
  u <- quillbrook:::unit_scale(x)
  group <- rep(1:2, each = 5)
  C <- matrix(c(0, 0, 1), ncol = 1)
  cases <- list(list(s = 1:n, lambda = c(1, 1)), list(s = c(1:3, 5:9), lambda = c(1, 1)),
                list(s = 1:n, lambda = c(0.5, 2)), list(s = c(2:6, 8:10), lambda = c(4, 0.25)))
  for (cs in cases) {
    sw <- 1 / sqrt(cs$lambda[group])
    fp <- fit_pattern(X, cs$s, sw, C, group)
    rows <- c(1L, 3L, 4L, 6L)
    pool <- c(TRUE, FALSE, TRUE, TRUE)
    f <- .Call(quillbrook:::nt_lm_fit, x, u, rows, fp$pattern, pool, 1L)
    for (i in seq_along(rows)) {
      y <- x[rows[i], cs$s] / u[rows[i]]
      w <- 1 / cs$lambda[group[cs$s]]
      fit <- lm(y ~ X[cs$s, ] - 1, weights = w)
      r <- residuals(fit) * sqrt(w)
      expect_equal(f$rss[i], sum(r^2), tolerance = 1e-10)
      expect_equal(f$estimate[i, 1], unname(coef(fit)[3]), tolerance = 1e-10)
      tval <- summary(fit)$coefficients[3, "t value"]
      expect_equal(f$standard[i, 1] / sqrt(f$rss[i] / fp$b$df), tval, tolerance = 1e-10)
      expect_equal(f$group_ss[i, ], as.vector(tapply(r^2, group[cs$s], sum)), tolerance = 1e-10)
    }
    # the pooled rows' residuals over sqrt(1 - h), in row order
    lev <- 1 - fp$b$h
    for (k in seq_len(sum(pool))) {
      i <- which(pool)[k]
      y <- x[rows[i], cs$s] / u[rows[i]]
      w <- 1 / cs$lambda[group[cs$s]]
      r <- residuals(lm(y ~ X[cs$s, ] - 1, weights = w)) * sqrt(w)
      expect_equal(f$res[k, ], unname(r / sqrt(lev))[f$usable], tolerance = 1e-10)
    }
    expect_false(any(f$flat | f$infinite))
  }
})

test_that("nt_lm_fit gives each row the same bits, however many rows a call holds and threads fit them", {
  # rows are read in blocks, and split into ranges for threads; a call over
  # rows out of order and across several blocks and ranges must give each
  # row what a call of that row alone gives
  set.seed(8)
  X <- cbind(1, g = rep(0:1, each = 4))
  x <- matrix(rnorm(1500 * 8), 1500) * exp(rnorm(1500))
  group <- rep(1:2, each = 4)
  fp <- fit_pattern(X, c(1:3, 5:8), 1 / sqrt(c(1, 2)[group]), matrix(c(0, 1), ncol = 1), group)
  rows <- c(sample(1500L, 1200L), 5L)
  # infinite features in every range, pooled and not
  x[rows[c(10, 600, 601, 1100)], 2] <- Inf
  u <- quillbrook:::unit_scale(x)
  pool <- rep_len(c(TRUE, FALSE, FALSE), length(rows))
  all <- .Call(quillbrook:::nt_lm_fit, x, u, rows, fp$pattern, pool, 1L)
  expect_identical(sum(all$infinite), 4L)
  for (threads in c(2L, 3L, 4L, 100L)) {
    expect_identical(.Call(quillbrook:::nt_lm_fit, x, u, rows, fp$pattern, pool, threads), all,
                     label = paste(threads, "threads"))
  }
  for (i in c(1L, 256L, 257L, 512L, 513L, length(rows))) {
    one <- .Call(quillbrook:::nt_lm_fit, x, u, rows[i], fp$pattern, pool[i], 1L)
    expect_identical(c(all$rss[i], all$standard[i, ], all$estimate[i, ], all$group_ss[i, ]),
                     c(one$rss, one$standard, one$estimate, one$group_ss), label = paste("row", i))
    if (pool[i]) expect_identical(all$res[sum(pool[seq_len(i)]), ], one$res[1, ])
  }
})

test_that("nt_lm_fit marks flat, exact and infinite features", {
  X <- cbind(1, g = rep(0:1, each = 3))
  group <- rep(1L, 6)
  C <- matrix(c(0, 1), ncol = 1)
  x <- rbind(rep(5, 6),                      # flat: no effect, no residual
             c(1, 1, 1, 3, 3, 3),            # exact fit: effect, no residual
             c(1, Inf, 2, 3, 4, 5),          # infinite
             c(1, 2, 3, 2, 3, 4))
  u <- quillbrook:::unit_scale(x)
  fp <- fit_pattern(X, 1:6, rep(1, 6), C, group)
  f <- .Call(quillbrook:::nt_lm_fit, x, u, 1:4, fp$pattern, c(TRUE, TRUE, TRUE, TRUE), 1L)
  expect_identical(f$flat, c(TRUE, FALSE, FALSE, FALSE))
  expect_identical(f$infinite, c(FALSE, FALSE, TRUE, FALSE))
  expect_identical(f$rss[1:2], c(0, 0))
  expect_identical(f$estimate[1, 1], 0)
  expect_equal(f$estimate[2, 1] * u[2], 2)
  expect_true(is.na(f$rss[3]))
  expect_identical(f$res[2, ], rep(0, 6))
  expect_identical(f$rss[4] > 0, TRUE)
})

test_that("nt_lm_fit checks its arguments; nt_row_unit finds each row's unit", {
  X <- cbind(1, g = rep(0:1, each = 3))
  x <- matrix(rnorm(12), 2)
  fp <- fit_pattern(X, 1:6, rep(1, 6), matrix(c(0, 1), ncol = 1), rep(1L, 6))
  p <- fp$pattern
  call <- function(pattern = p, rows = 1:2, pool = c(FALSE, FALSE), unit = c(1, 1), threads = 1L) {
    .Call(quillbrook:::nt_lm_fit, x, unit, rows, pattern, pool, threads)
  }
  cases <- list(
    list(args = list(threads = 0L), msg = "nt_lm_fit: threads must be a positive count"),
    list(args = list(threads = NA_integer_), msg = "nt_lm_fit: threads must be a positive count"),
    list(args = list(rows = c(1L, 3L)), msg = "nt_lm_fit: row index out of range"),
    list(args = list(pool = TRUE), msg = "nt_lm_fit: pool must have one entry per row"),
    list(args = list(pool = c(NA, TRUE)), msg = "nt_lm_fit: pool must not be NA"),
    list(args = list(unit = 1), msg = "nt_lm_fit: unit must have one entry per row of x"),
    list(args = list(pattern = replace(p, "samples", list(c(1:5, 7L)))),
         msg = "nt_lm_fit: sample index out of range"),
    list(args = list(pattern = replace(p, "group", list(c(1:5, 2L) * 0L))),
         msg = "nt_lm_fit: group index out of range"),
    list(args = list(pattern = p[names(p) != "lev"]), msg = "nt_lm_fit: missing element lev"),
    list(args = list(pattern = replace(p, "lev", list(1))),
         msg = "nt_lm_fit: group, sw, lev and basis must match the pattern's samples"),
    list(args = list(pattern = replace(p, "rank", list(7L))),
         msg = "nt_lm_fit: a pattern needs 1 <= rank <= samples"))
  for (cs in cases) expect_error(do.call(call, cs$args), cs$msg, fixed = TRUE)
  # the unit as R computes it from the largest finite |value|: rows without
  # one, exact powers, the largest double below a power (log2 rounds up),
  # the extremes
  top <- c(3, 0, 1e300, 0.5, 2 - 2^-52, 2^-1074, .Machine$double.xmax, 4)
  y <- rbind(c(-3, NA, 2), c(Inf, -Inf, NaN), c(0.5, -8, 1e300), c(-0.5, 0, NA),
             c(2 - 2^-52, 1, 0), c(2^-1074, 0, 0), c(.Machine$double.xmax, 1, Inf), c(-4, 4, 0))
  e <- floor(log2(top))
  e[!(top > 0)] <- 0
  expect_identical(.Call(quillbrook:::nt_row_unit, y), 2^pmin(pmax(e, -1022), 1022))
})

test_that("nt_lm_fit's per-row patterns fit each row as its own pattern", {
  set.seed(21)
  n <- 8
  X <- cbind(1, group = rep(0:1, each = 4))
  C <- matrix(c(0, 1), ncol = 1)
  group <- rep(1:2, each = 4)
  x <- matrix(rnorm(5 * n), 5)
  x[4, 3] <- NA                                   # out of row 4's fit
  u <- quillbrook:::unit_scale(x)
  sw <- matrix(sqrt(runif(5 * n, 0.3, 3)), 5)
  sw[4, 3] <- 0
  sw[5, ] <- 1                                    # a row of equal weights
  x[5, ] <- 2                                     # and equal values: flat
  rows <- 1:5
  per <- lapply(rows, function(i) {
    s <- which(sw[i, ] > 0)
    list(s = s, fp = fit_pattern(X, s, sw[i, ], C, group))
  })
  # the per-row arrays, each row's sample out of the fit a zero row
  full <- function(i, v) {
    out <- matrix(0, n, ncol(as.matrix(v)))
    out[per[[i]]$s, ] <- v
    out
  }
  pattern <- list(
    samples = seq_len(n), group = group, groups = 2L, rank = 2L, per_row = TRUE, rows = 5L,
    sw = as.vector(t(sw)),
    basis = unlist(lapply(rows, function(i) full(i, per[[i]]$fp$b$basis))),
    standard = unlist(lapply(rows, function(i) per[[i]]$fp$b$standard)),
    estimate = unlist(lapply(rows, function(i) per[[i]]$fp$b$estimate)),
    lev = unlist(lapply(rows, function(i) full(i, 1 - per[[i]]$fp$b$h))),
    constant_free = vapply(per, function(p) p$fp$b$constant_free, TRUE))
  pool <- rep(TRUE, 5)
  f <- .Call(quillbrook:::nt_lm_fit, x, u, rows, pattern, pool, 1L)
  for (i in rows) {
    one <- .Call(quillbrook:::nt_lm_fit, x, u, i, per[[i]]$fp$pattern, TRUE, 1L)
    expect_equal(f$rss[i], one$rss, tolerance = 1e-12, info = i)
    expect_equal(f$estimate[i, ], one$estimate[1, ], tolerance = 1e-12, info = i)
    expect_equal(f$standard[i, ], one$standard[1, ], tolerance = 1e-12, info = i)
    expect_equal(f$group_ss[i, ], one$group_ss[1, ], tolerance = 1e-12, info = i)
    expect_identical(f$flat[i], one$flat, info = i)
    # residuals in a column per sample, NA where the row has none
    r <- rep(NA_real_, n)
    r[per[[i]]$s[one$usable]] <- one$res[1, ]
    expect_equal(f$res[i, ], r, tolerance = 1e-12, info = i)
  }
  expect_true(f$flat[5])
  expect_identical(f$estimate[5, 1], 0)
  bad <- list(
    list(whiten = diag(n - 1)),
    list(constant_free = TRUE),
    list(rows = 4L))
  for (b in bad) {
    expect_error(.Call(quillbrook:::nt_lm_fit, x, u, rows, utils::modifyList(pattern, b), pool, 1L),
                 "^nt_lm_fit: ")
  }
})

test_that("a time limit ends a long fit within a second, on one thread and on two", {
  skip_on_cran()
  set.seed(8)
  n <- 600
  X <- cbind(1, batch = rep(0:1, n / 2), group = rep(0:1, each = n / 2))
  x <- matrix(rnorm(6 * n), 6)
  u <- quillbrook:::unit_scale(x)
  group <- rep(1:2, each = n / 2)
  fp <- fit_pattern(X, seq_len(n), rep(1, n), matrix(c(0, 0, 1), ncol = 1), group)
  # a million fits of the six rows: seconds on either number of threads
  rows <- rep_len(1:6, 1e6)
  pool <- logical(length(rows))
  own <- tryCatch({
    setTimeLimit(elapsed = 0.05, transient = TRUE)
    repeat Sys.sleep(0.01)
  }, error = identity)
  setTimeLimit()
  limit <- 0.3
  for (threads in 1:2) {
    t0 <- proc.time()[["elapsed"]]
    err <- tryCatch({
      setTimeLimit(elapsed = limit, transient = TRUE)
      .Call(quillbrook:::nt_lm_fit, x, u, rows, fp$pattern, pool, threads)
      NULL
    }, error = identity)
    setTimeLimit()
    expect_identical(class(err), class(own), label = threads)
    expect_identical(conditionMessage(err), conditionMessage(own), label = threads)
    expect_lt(proc.time()[["elapsed"]] - t0 - limit, 1, label = threads)
  }
  # a fit afterwards is whole
  f <- .Call(quillbrook:::nt_lm_fit, x, u, 1:6, fp$pattern, logical(6), 2L)
  expect_equal(f$rss, vapply(1:6, function(i) sum(lm.fit(X, x[i, ] / u[i])$residuals^2), 0),
               tolerance = 1e-10)
})

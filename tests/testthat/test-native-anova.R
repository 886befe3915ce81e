# The one-way ANOVA routines cf_stats, cf_sim_draw and cf_sim_perm, called
# through .Call. The oracles are oneway.test(), lm(), sample.int() and runif()
# from the same seed, and anova_ref(): the kernel's arithmetic written out in
# plain R, so that results can be compared bit for bit.

# Sums in sample order, in double; the within-class sum of squares through
# sum(), which R accumulates in long double (or, with extended = FALSE, in
# double). g holds 0-based labels.
anova_ref <- function(z, g, k, extended = TRUE) {
  rows <- nrow(z)
  n <- ncol(z)
  counts <- as.double(tabulate(g + 1L, k))
  cs <- matrix(0, rows, k)
  gs <- numeric(rows)
  for (i in seq_len(n)) {
    cs[, g[i] + 1L] <- cs[, g[i] + 1L] + z[, i]
    gs <- gs + z[, i]
  }
  cm <- cs / rep(counts, each = rows)
  gm <- gs / n
  ssb <- numeric(rows)
  for (c in seq_len(k)) {
    d <- cm[, c] - gm
    ssb <- (d * d) * counts[c] + ssb
  }
  q <- z - cm[, g + 1L, drop = FALSE]
  q <- q * q
  w <- if (extended) {
    vapply(seq_len(rows), function(j) sum(q[j, ]), 0)
  } else {
    s <- numeric(rows)
    for (i in seq_len(n)) s <- s + q[, i]
    s
  }
  msw <- w / (n - k)
  list(F = (ssb / (k - 1)) / msw, rmse = suppressWarnings(sqrt(msw)))
}

# Matrix of rows x n with features on very different scales, so that sums
# in another order or precision differ in the last bits.
rough_matrix <- function(rows, n) {
  matrix(rnorm(rows * n) * 10^runif(rows * n, -3, 3) + 100, rows, n)
}

cf_oneway_test <- function(z, g) {
  vapply(seq_len(nrow(z)), function(j) {
    unname(oneway.test(y ~ f, data.frame(y = z[j, ], f = factor(g)),
                       var.equal = TRUE)$statistic)
  }, 0)
}

cf_lm_sigma <- function(z, g) {
  f <- factor(g)
  vapply(seq_len(nrow(z)), function(j) sigma(lm(z[j, ] ~ f)), 0)
}

test_that("cf_stats agrees with oneway.test, lm and the kernel written in R", {
  set.seed(401)
  cases <- list(
    list(rows = 6, g = rep(0:2, c(3, 4, 5)), k = 3L),
    list(rows = 5, g = c(1L, 0L, 1L, 1L, 0L, 0L, 1L), k = 2L),
    list(rows = 4, g = rep(0:4, 2), k = 5L)
  )
  for (cs in cases) {
    z <- matrix(rnorm(cs$rows * length(cs$g), mean = 5), cs$rows)
    res <- .Call(cf_stats, z, cs$g, cs$k)
    expect_named(res, c("F", "rmse"))
    expect_equal(res$F, cf_oneway_test(z, cs$g), tolerance = 1e-12)
    expect_equal(res$rmse, cf_lm_sigma(z, cs$g), tolerance = 1e-12)
    expect_identical(res, anova_ref(z, cs$g, cs$k))
    # Nothing survives a call.
    expect_identical(.Call(cf_stats, z, cs$g, cs$k), res)
  }
})

test_that("cf_stats accumulates the within-class sum in extended precision, in sample order", {
  # sum() is the extended-precision oracle only where long double is x87's.
  skip_if_not(identical(.Machine$longdouble.digits, 64L))
  set.seed(402)
  g <- rep(0:2, each = 5)
  z <- rough_matrix(400, 15)
  res <- .Call(cf_stats, z, g, 3L)
  expect_identical(res, anova_ref(z, g, 3L))
  # A double accumulator gives other last bits on some rows.
  plain <- anova_ref(z, g, 3L, extended = FALSE)
  expect_true(any(plain$rmse != res$rmse))
  expect_equal(plain$rmse, res$rmse, tolerance = 1e-14)

  # The same samples in another order within their classes: sums follow the
  # new order, so some rows change in the last bits only.
  o <- c(5:1, 6:10, 15:11)
  res2 <- .Call(cf_stats, z[, o], g[o], 3L)
  expect_identical(res2, anova_ref(z[, o], g[o], 3L))
  expect_true(any(res2$F != res$F | res2$rmse != res$rmse))
  expect_equal(res2, res, tolerance = 1e-12)
})

test_that("cf_stats degenerate cases follow IEEE arithmetic", {
  set.seed(403)
  z <- matrix(rnorm(24), 3)
  nan3 <- rep(NaN, 3)

  # A class with no samples: every F is NaN; rmse still counts the class in
  # its degrees of freedom.
  g <- rep(c(0L, 2L), 4)
  res <- .Call(cf_stats, z, g, 3L)
  expect_identical(res$F, nan3)
  expect_identical(res, anova_ref(z, g, 3L))
  expect_equal(res$rmse, sqrt(cf_lm_sigma(z, g)^2 * 6 / 5))

  # One class: F is 0/0, rmse the ordinary standard deviation.
  res <- .Call(cf_stats, z, integer(8), 1L)
  expect_identical(res$F, nan3)
  expect_equal(res$rmse, apply(z, 1, sd), tolerance = 1e-14)
  expect_identical(res, anova_ref(z, integer(8), 1L))

  # One sample per class: the within-class sum is 0 and so is its df.
  res <- .Call(cf_stats, z, 0:7, 8L)
  expect_identical(res, list(F = nan3, rmse = nan3))
  # ncols = k with a class of two and an empty class: msw = +Inf.
  g <- c(0L, 0L, 2:7)
  res <- .Call(cf_stats, z, g, 8L)
  expect_identical(res, list(F = nan3, rmse = rep(Inf, 3)))

  # Fewer columns than classes: negative msw, NaN through R's sqrt with its
  # warning ...
  expect_warning(res <- .Call(cf_stats, z[, 1:2], c(0L, 0L), 3L), "NaNs produced")
  expect_identical(res, list(F = nan3, rmse = nan3))
  # ... but a zero within-class sum gives -0 and no warning.
  expect_no_warning(res <- .Call(cf_stats, z[, 1:2], c(0L, 1L), 3L))
  expect_identical(res$F, nan3)
  expect_identical(1 / res$rmse, rep(-Inf, 3))

  # No columns: every F is NaN; no label is checked, so k may be 0.
  z0 <- z[, 0, drop = FALSE]
  expect_identical(.Call(cf_stats, z0, integer(0), 0L), list(F = nan3, rmse = nan3))
  res <- .Call(cf_stats, z0, integer(0), 2L)
  expect_identical(res$F, nan3)
  expect_identical(1 / res$rmse, rep(-Inf, 3))

  # No rows.
  expect_identical(.Call(cf_stats, z[0, , drop = FALSE], rep(0:1, 4), 2L),
                   list(F = numeric(0), rmse = numeric(0)))
})

test_that("cf_stats: a missing value affects only its own row", {
  set.seed(404)
  z <- matrix(rnorm(40), 5)
  g <- rep(0:1, 4)
  clean <- .Call(cf_stats, z, g, 2L)
  for (bad in c(NA, NaN, Inf)) {
    zb <- z
    zb[3, 6] <- bad
    res <- .Call(cf_stats, zb, g, 2L)
    expect_true(is.na(res$F[3]) && is.na(res$rmse[3]))
    expect_identical(res$F[-3], clean$F[-3])
    expect_identical(res$rmse[-3], clean$rmse[-3])
  }
})

test_that("cf_stats converts its arguments as R does", {
  z <- matrix(c(1L, 4L, 2L, 8L, 3L, 9L, 5L, 2L), 2)
  g <- c(0L, 0L, 1L, 1L)
  ref <- .Call(cf_stats, z * 1, g, 2L)
  expect_identical(.Call(cf_stats, z, g, 2L), ref)
  expect_identical(.Call(cf_stats, z * 1, c(0, 0.9, 1, 1.7), 2), ref)
  zd <- z * 1
  .Call(cf_stats, zd, g, 2L)
  expect_identical(zd, z * 1)
})

test_that("cf_stats fails with its messages in order of checking", {
  z <- matrix(1:8 * 1, 2)
  cases <- list(
    list(list(1:4, "x", "y"), "Not a matrix.", "Rcpp::not_a_matrix"),
    list(list(z, "x", 2L), "Not compatible with requested type", "Rcpp::not_compatible"),
    list(list(z, 0:3, 1:2), "Expecting a single value: [extent=2].", "Rcpp::not_compatible"),
    list(list(z, c(9L, 9L, 9L), -1L), "cf_stats: length(g) != ncol(z)", "Rcpp::exception"),
    # labels 1..k instead of 0..k-1
    list(list(z, c(1L, 1L, 2L, 2L), 2L), "cf_stats: class index out of range", "Rcpp::exception"),
    list(list(z, c(0L, NA, 1L, 1L), 2L), "cf_stats: class index out of range", "Rcpp::exception"),
    list(list(z, c(0L, 0L, 0L, 0L), 0L), "cf_stats: class index out of range", "Rcpp::exception"),
    list(list(z, c(0L, 0L, 0L, 0L), -3L), "cf_stats: class index out of range", "Rcpp::exception"),
    list(list(z[, 0, drop = FALSE], integer(0), -1L),
         "cannot create std::vector larger than max_size()", "std::length_error")
  )
  expect_error_table(cases, cf_stats, partial = TRUE, generator = "any")
})

# cf_sim_draw(pool, rows, n, scale, g, k, use_lattice, cmrg_grid)

# The data set cf_sim_draw builds from the indices idx (1-based, sample after
# sample, feature after feature), with the scale recycled along the features.
draw_matrix <- function(pool, idx, rows, n, scale) {
  matrix(scale[rep_len(seq_along(scale), rows)] * pool[idx], rows, n)
}

test_that("cf_sim_draw draws what sample.int draws and computes the observed statistics", {
  set.seed(411)
  pool <- rnorm(37)
  g <- c(0L, 2L, 1L, 0L, 1L, 2L, 2L, 0L, 1L)
  n <- length(g)
  for (scale in list(2.5, c(1, 10), c(1, 2, 3, 4, 5, 6))) {
    rows <- 6L
    set.seed(7)
    res <- .Call(cf_sim_draw, pool, rows, n, scale, g, 3L, 0L, 0L)
    after <- get_seed()
    set.seed(7)
    idx <- sample.int(length(pool), n * rows, replace = TRUE)
    expect_identical(after, get_seed())
    z <- draw_matrix(pool, idx, rows, n, scale)
    expect_identical(res, .Call(cf_stats, z, g, 3L))
    expect_identical(res, anova_ref(z, g, 3L))
    expect_equal(res$F, cf_oneway_test(z, g), tolerance = 1e-12)
  }
  # Successive calls continue the stream.
  set.seed(8)
  r1 <- .Call(cf_sim_draw, pool, 2L, n, 1, g, 3L, 0L, 0L)
  r2 <- .Call(cf_sim_draw, pool, 2L, n, 1, g, 3L, 0L, 0L)
  set.seed(8)
  idx <- sample.int(length(pool), 4 * n, replace = TRUE)
  expect_identical(r1, .Call(cf_stats, draw_matrix(pool, idx[1:(2 * n)], 2, n, 1), g, 3L))
  expect_identical(r2, .Call(cf_stats, draw_matrix(pool, idx[-(1:(2 * n))], 2, n, 1), g, 3L))
})

# Indices of the lattice sampler replayed from runif() outputs: the accepted
# indices (0-based) and the number of outputs used to get `size` of them.
lattice_indices <- function(u, npool, size, cmrg) {
  grid <- if (cmrg) 4294967087 else 4294967296
  stride <- floor(grid / npool)
  w <- if (cmrg) floor(u * 4294967088 + 0.5) - 1 else floor(u * 4294967296)
  ok <- which(w >= 0 & w < npool * stride)[seq_len(size)]
  stopifnot(!anyNA(ok))
  list(idx = w[ok] %/% stride, used = max(c(0, ok)))
}

test_that("cf_sim_draw in the lattice mode draws what runif() outputs give", {
  pool <- c(-2, -1, 0.5, 1, 3)
  g <- rep(0:1, 3)
  rows <- 4L
  scale <- c(1, 3)
  for (kind in c("Mersenne-Twister", "L'Ecuyer-CMRG")) {
    cmrg <- kind == "L'Ecuyer-CMRG"
    withr::local_seed(1, .rng_kind = kind)
    set.seed(21)
    res <- .Call(cf_sim_draw, pool, rows, 6L, scale, g, 2L, 1L, as.integer(cmrg))
    after <- get_seed()
    set.seed(21)
    replay <- lattice_indices(runif(100), length(pool), 6 * rows, cmrg)
    set.seed(21)
    runif(replay$used)
    expect_identical(after, get_seed())
    z <- draw_matrix(pool, replay$idx + 1, rows, 6, scale)
    expect_identical(res, .Call(cf_stats, z, g, 2L))
  }
})

test_that("cf_sim_draw fails after all its draws when the generator is off the lattice", {
  withr::local_seed(1, .rng_kind = "Wichmann-Hill")
  set.seed(5)
  # A pool of two rejects no lattice value, so each draw is one output.
  expect_error(.Call(cf_sim_draw, c(1, 2), 3L, 4L, 1, c(0L, 0L, 1L, 1L), 2L, 1L, 0L),
               "lattice sampler: unif_rand() output is not on the expected grid in this R build; use sampler = \"sample.int\"",
               fixed = TRUE, class = "Rcpp::exception")
  after <- get_seed()
  set.seed(5)
  runif(12)
  expect_identical(after, get_seed())
  # The sample.int mode does not look at the lattice.
  set.seed(5)
  expect_no_error(.Call(cf_sim_draw, c(1, 2), 3L, 4L, 1, c(0L, 0L, 1L, 1L), 2L, 0L, 0L))
})

test_that("cf_sim_draw edge cases", {
  g <- c(0L, 1L, 0L, 1L)
  set.seed(9)
  before <- get_seed()
  # No rows: no draws, empty results, whatever the (non-empty) scale.
  expect_identical(.Call(cf_sim_draw, c(1, 2, 3), 0L, 4L, c(1, 2, 3), g, 2L, 0L, 0L),
                   list(F = numeric(0), rmse = numeric(0)))
  expect_identical(get_seed(), before)
  # No samples: no draws, F is NaN.
  res <- .Call(cf_sim_draw, c(1, 2, 3), 2L, 0L, 1, integer(0), 2L, 0L, 0L)
  expect_identical(res$F, c(NaN, NaN))
  expect_identical(get_seed(), before)
  # A pool of one value still consumes one draw per value.
  res <- .Call(cf_sim_draw, 4, 2L, 4L, c(1, 2), g, 2L, 0L, 0L)
  expect_identical(res$rmse, c(0, 0))
  set.seed(9)
  sample.int(1, 8, replace = TRUE)
  expect_identical(res$F, c(NaN, NaN))
  after <- get_seed()
  set.seed(9)
  .Call(cf_sim_draw, 4, 2L, 4L, c(1, 2), g, 2L, 0L, 0L)
  expect_identical(get_seed(), after)
  # An unused class: every F is NaN.
  res <- .Call(cf_sim_draw, c(1, 2, 3), 2L, 4L, 1, g, 3L, 0L, 0L)
  expect_identical(res$F, c(NaN, NaN))
})

test_that("cf_sim_draw fails with its messages in order of checking, drawing nothing", {
  g <- c(0L, 1L, 0L, 1L)
  p <- c(1, 2, 3)
  cases <- list(
    list(list("a", 1:2, 4L, 1, g, 2L, 0L, 0L), "Not compatible with requested type"),
    list(list(p, 1:2, 4L, 1, "a", 2L, 0L, 0L), "Not compatible with requested type"),
    list(list(p, 1:2, 1:3, 1, g, 2L, 0L, 0L), "Expecting a single value: [extent=2]."),
    list(list(p, 2L, 4L, 1, g, 2L, 0L, integer(0)), "Expecting a single value: [extent=0]."),
    list(list(numeric(0), 10L, 3L, numeric(4), 7L, 2L, 0L, 0L), "cf_sim_draw: empty residual pool"),
    list(list(p, 10L, 3L, numeric(4), g, 2L, 0L, 0L), "cf_sim_draw: length(g) != n"),
    list(list(p, 10L, 4L, c(1, 2, 3, 4), g + 5L, 2L, 0L, 0L),
         "cf_sim_draw: scale length must divide the rows"),
    list(list(p, 10L, 4L, numeric(0), g, 2L, 0L, 0L),
         "cf_sim_draw: scale length must divide the rows"),
    list(list(p, 10L, 4L, c(1, 2), g + 1L, 2L, 0L, 0L), "cf_sim_draw: class index out of range"),
    list(list(p, 10L, 4L, c(1, 2), c(0L, NA, 1L, 1L), 2L, 0L, 0L),
         "cf_sim_draw: class index out of range"),
    list(list(p, 10L, 4L, c(1, 2), g, 0L, 0L, 0L), "cf_sim_draw: class index out of range"),
    list(list(p, -4L, 4L, c(1, 2), g, 2L, 0L, 0L),
         "cannot create std::vector larger than max_size()"),
    # With no samples a negative rows reaches R's own allocation error.
    list(list(p, -4L, 0L, c(1, 2), integer(0), 2L, 0L, 0L),
         "negative length vectors are not allowed")
  )
  set.seed(10)
  expect_error_table(cases, cf_sim_draw, partial = TRUE, generator = "kept")
  # A scale of length s works when s divides the rows.
  expect_length(.Call(cf_sim_draw, p, 10L, 4L, c(1, 2, 3, 4, 5), g, 2L, 0L, 0L)$F, 10)
})

# cf_sim_perm(z, sizes, scale, nsim)

# The replicates of cf_sim_perm rebuilt from sample.int(): the block of class
# c (all its columns and rows) is z[o + sample.int(v)] * scale of the row.
perm_ref <- function(z, sizes, scale, nsim) {
  rows <- nrow(z)
  g <- rep(seq_along(sizes) - 1L, sizes)
  starts <- c(0, cumsum(sizes)) * rows
  f <- rmse <- numeric(0)
  for (b in seq_len(nsim)) {
    p <- numeric(length(z))
    for (c in seq_along(sizes)) {
      v <- sizes[c] * rows
      if (v == 0) next
      t <- seq_len(v)
      p[starts[c] + t] <- z[starts[c] + sample.int(v)] * scale[(t - 1) %% rows + 1]
    }
    res <- .Call(cf_stats, matrix(p, rows, ncol(z)), g, length(sizes))
    f <- c(f, res$F)
    rmse <- c(rmse, res$rmse)
  }
  list(F = f, rmse = rmse)
}

test_that("sample.int(v) is the swap rule over R_unif_index ranges v down to 1", {
  # sample.int(m, 1) is a single R_unif_index(m) draw.
  for (v in c(1L, 2L, 7L, 40L)) {
    set.seed(v)
    idx <- seq_len(v)
    out <- integer(v)
    for (t in seq_len(v)) {
      m <- v - t + 1L
      j <- sample.int(m, 1)
      out[t] <- idx[j]
      idx[j] <- idx[m]
    }
    s1 <- get_seed()
    set.seed(v)
    expect_identical(sample.int(v), out)
    expect_identical(get_seed(), s1)
  }
})

test_that("cf_sim_perm permutes each class block as sample.int does", {
  set.seed(421)
  cases <- list(
    list(rows = 5L, sizes = c(3L, 2L, 4L), nsim = 3L),
    list(rows = 3L, sizes = c(2L, 0L, 3L), nsim = 2L),   # an empty class
    list(rows = 4L, sizes = 6L, nsim = 2L),              # one class
    list(rows = 1L, sizes = c(1L, 1L, 2L), nsim = 4L)
  )
  for (cs in cases) {
    ncols <- sum(cs$sizes)
    z <- matrix(rnorm(cs$rows * ncols), cs$rows)
    scale <- seq_len(cs$rows) / 2
    set.seed(17)
    res <- .Call(cf_sim_perm, z, cs$sizes, scale, cs$nsim)
    after <- get_seed()
    set.seed(17)
    expect_identical(res, perm_ref(z, cs$sizes, scale, cs$nsim))
    expect_identical(get_seed(), after)
    if (any(cs$sizes == 0L) || length(cs$sizes) == 1L) {
      expect_identical(res$F, rep(NaN, cs$rows * cs$nsim))
    }
  }
})

test_that("cf_sim_perm edge cases", {
  set.seed(422)
  z <- matrix(rnorm(18), 3)
  before <- get_seed()
  empty <- list(F = numeric(0), rmse = numeric(0))
  # No replicates, no rows: no draws.
  expect_identical(.Call(cf_sim_perm, z, c(2L, 4L), rep(1, 3), 0L), empty)
  expect_identical(.Call(cf_sim_perm, z[0, , drop = FALSE], c(2L, 4L), numeric(0), 3L), empty)
  expect_identical(.Call(cf_sim_perm, z[0, , drop = FALSE], c(2L, 4L), numeric(0), -1L), empty)
  # No classes and no columns.
  expect_identical(.Call(cf_sim_perm, z[, 0, drop = FALSE], integer(0), rep(1, 3), 2L),
                   list(F = rep(NaN, 6), rmse = rep(NaN, 6)))
  expect_identical(get_seed(), before)
  # z itself is left alone.
  z0 <- z + 0
  .Call(cf_sim_perm, z, c(2L, 4L), rep(2, 3), 2L)
  expect_identical(z, z0)
})

test_that("cf_sim_perm fails with its messages in order of checking, drawing nothing", {
  z <- matrix(as.double(1:18), 3)
  s3 <- rep(1, 3)
  cases <- list(
    list(list(1:6, "a", "b", 1L), "Not a matrix."),
    list(list(z, "a", s3, 1L), "Not compatible with requested type"),
    list(list(z, c(3L, 3L), s3, 1:2), "Expecting a single value: [extent=2]."),
    list(list(z, c(9L, -1L), rep(1, 2), 1L), "cf_sim_perm: scale length != rows"),
    list(list(z, integer(0), s3, 1L), "cf_sim_perm: class sizes do not match the columns"),
    list(list(z, c(7L, -1L), s3, 1L), "cf_sim_perm: class sizes must not be negative or NA"),
    list(list(z, c(NA, 6L), s3, 1L), "cf_sim_perm: class sizes must not be negative or NA"),
    list(list(z, c(4L, 3L), s3, 1L), "cf_sim_perm: class sizes exceed columns"),
    list(list(z, c(2L, 3L), s3, 1L), "cf_sim_perm: class sizes do not match the columns"),
    list(list(z, c(3L, 3L), s3, -1L), "negative length vectors are not allowed")
  )
  set.seed(12)
  expect_error_table(cases, cf_sim_perm, partial = TRUE, generator = "kept")
})

test_that("a generator whose R_unif_index() leaves the range is caught after the draws", {
  # A user-supplied generator that returns 1.5: under the "Rounding" sample
  # kind R_unif_index(m) then gives floor(1.5 * m), outside [0, m).
  dir <- withr::local_tempdir()
  src <- file.path(dir, "badrng.c")
  writeLines(c("static double u = 1.5;", "double *user_unif_rand(void) { return &u; }"), src)
  so <- file.path(dir, paste0("badrng", .Platform$dynlib.ext))
  status <- suppressWarnings(system2(file.path(R.home("bin"), "R"),
                                     c("CMD", "SHLIB", "-o", shQuote(so), shQuote(src)),
                                     stdout = FALSE, stderr = FALSE))
  skip_if(status != 0 || !file.exists(so), "cannot build a test generator")
  dyn.load(so)
  kinds <- RNGkind()
  set.seed(1)
  seed <- get_seed()
  withr::defer({
    suppressWarnings(RNGkind(kinds[1], kinds[2], kinds[3]))
    assign(".Random.seed", seed, envir = globalenv())
    dyn.unload(so)
  })
  suppressWarnings(RNGkind("user-supplied", sample.kind = "Rounding"))
  expect_error(.Call(cf_sim_draw, c(1, 2, 3), 2L, 2L, 1, c(0L, 1L), 2L, 0L, 0L),
               "cf_sim_draw: R_unif_index() returned an index outside the pool", fixed = TRUE)
  expect_error(.Call(cf_sim_perm, matrix(1, 2, 2), c(1L, 1L), c(1, 1), 1L),
               "cf_sim_perm: R_unif_index() returned an index outside its range", fixed = TRUE)
})

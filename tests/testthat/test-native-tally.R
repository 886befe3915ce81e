# nt_draw_tally: null replicates drawn per class and tallied against the
# observed statistics inside the routine. Oracles: ct_sim_final and
# cf_sim_draw from the same seed (bit for bit), findInterval() and
# tabulate() for the tally, a plain-R recomputation from sample.int(),
# rchisq() and ct_sample_idx() draws, limma's moderated t and t.test().

# ---- helpers -----------------------------------------------------------------

# Arguments of one call; `...` overrides any of them.
nt_args <- function(pool, rows, labels, scale, ..., offsets = NULL) {
  k <- max(labels) + 1L
  a <- list(pool = pool, offsets = offsets %||% rep(c(0, length(pool)), k),
            rows = rows, labels = as.integer(labels), k = k,
            scale = scale, scale_df = rep(0, k), prior_df = rep(0, k),
            prior_var = numeric(rows * k), statistic = 0L, obs = numeric(0),
            nsim = 1L, keep = 0L, use_lattice = 0L, cmrg_grid = 0L, weight = rep(1, k))
  utils::modifyList(a, list(...))
}

`%||%` <- function(a, b) if (is.null(a)) b else a

nt_call <- function(a) {
  .Call(nt_draw_tally, a$pool, a$offsets, a$rows, a$labels, a$k, a$scale,
        a$scale_df, a$prior_df, a$prior_var, a$statistic, a$obs, a$nsim,
        a$keep, a$use_lattice, a$cmrg_grid, a$weight)
}

# What the routine should return for the null values `stat` (kept) and `ext`
# (tallied), both in draw order.
tally_ref <- function(stat, ext, obs, keep) {
  ok <- !is.nan(ext)
  list(counts = as.double(tabulate(findInterval(ext[ok], obs) + 1L, length(obs) + 1L)),
       m = as.double(sum(ok)), keep = head(stat[ok], keep))
}

# Statistics of one data set x (rows x columns) in plain R.
stats_ref <- function(x, labels, k, d0, s0, statistic, weight = rep(1, k)) {
  rows <- nrow(x)
  n <- tabulate(labels + 1L, k)
  cls <- function(f) vapply(seq_len(k) - 1L, f, numeric(rows))
  m <- cls(function(c) {
    s <- 0
    for (i in which(labels == c)) s <- s + x[, i]
    s / n[c + 1L]
  })
  ss <- cls(function(c) {
    s <- 0
    for (i in which(labels == c)) s <- s + (x[, i] - m[, c + 1L])^2
    s
  })
  post <- function(d, s0, ss, df) if (is.infinite(d)) s0 else (d * s0 + ss) / (d + df)
  if (statistic == 0L) {
    v <- cls(function(c) post(d0[c + 1L], s0[, c + 1L], ss[, c + 1L], n[c + 1L] - 1))
    if (k == 2L) {
      se <- sqrt(v[, 1] / n[1] + v[, 2] / n[2])
      d <- m[, 1] - m[, 2]
      t <- d / se
      if (all(d0 == 0)) t[abs(d) < 1e-6 & se < 1e-6] <- 0
      return(list(stat = t, ext = abs(t)))
    }
    w <- sweep(1 / v, 2, n, `*`)
    mw <- rowSums(w * m) / rowSums(w)
    f <- rowSums(w * (m - mw)^2) / (k - 1)
    return(list(stat = f, ext = f))
  }
  pss <- 0
  for (c in seq_len(k)) pss <- pss + ss[, c] / weight[c]
  v <- post(d0[1], s0[, 1], pss, ncol(x) - k)
  if (k == 2L) {
    t <- (m[, 1] - m[, 2]) / sqrt(weight[1] * v / n[1] + weight[2] * v / n[2])
    return(list(stat = t, ext = abs(t)))
  }
  w <- outer(1 / v, n / weight)
  mw <- rowSums(w * m) / rowSums(w)
  f <- rowSums(w * (m - mw)^2) / (k - 1)
  list(stat = f, ext = f)
}

# The null values of nsim replicates drawn in plain R: posterior scales
# first, then column by column the indices from `draw` (1-based).
null_ref <- function(a, draw = function(n, size) sample.int(n, size, replace = TRUE)) {
  rows <- a$rows
  k <- a$k
  sc <- matrix(a$scale, rows, k)
  s0 <- matrix(a$prior_var, rows, k)
  start <- a$offsets[c(TRUE, FALSE)]
  width <- a$offsets[c(FALSE, TRUE)] - start
  stat <- ext <- numeric(0)
  for (r in seq_len(a$nsim)) {
    sd <- sc
    if (length(a$scale_df) == 1L) {
      if (a$scale_df > 0) sd <- sqrt(sc / rchisq(rows, a$scale_df))
    } else {
      for (c in seq_len(k)) {
        if (a$scale_df[c] > 0) sd[, c] <- sqrt(sc[, c] / rchisq(rows, a$scale_df[c]))
      }
    }
    x <- matrix(0, rows, length(a$labels))
    for (i in seq_along(a$labels)) {
      c <- a$labels[i] + 1L
      x[, i] <- a$pool[start[c] + draw(width[c], rows)] * sd[, c]
    }
    s <- stats_ref(x, a$labels, k, a$prior_df, s0, a$statistic, a$weight)
    stat <- c(stat, s$stat)
    ext <- c(ext, s$ext)
  }
  list(stat = stat, ext = ext, x = x)
}

expect_native_error <- function(expr, message) {
  err <- native_error(expr)
  expect_identical(class(err)[1], "Rcpp::exception")
  expect_identical(conditionMessage(err), message)
}

lattice_message <- paste0("lattice sampler: unif_rand() output is not on the expected grid ",
                          "in this R build; use sampler = \"sample.int\"")

# ---- tests -------------------------------------------------------------------

test_that("without priors it replays ct_sim_final and cf_sim_draw bit for bit", {
  local_rng()
  pool <- rnorm(150)
  rows <- 9L
  # A zero scale makes a constant feature: t = 0 by Welch's guard, F = NaN.
  scale <- c(runif(rows - 1L, 0.5, 2), 0)
  cases <- list(
    list(stat = 0L, labels = rep(0:1, c(3, 4)), lattice = 0L),
    list(stat = 0L, labels = rep(0:1, c(2, 2)), lattice = 1L),
    list(stat = 2L, labels = c(0L, 2L, 1L, 1L, 0L, 2L, 2L), lattice = 0L),
    list(stat = 2L, labels = c(1L, 1L, 0L, 2L, 0L), lattice = 1L))
  for (cs in cases) {
    k <- max(cs$labels) + 1L
    one <- if (cs$stat == 0L) {
      n <- tabulate(cs$labels + 1L)
      function() .Call(ct_sim_final, pool, rows, n[1], n[2], scale, cs$lattice, 0L)$t
    } else {
      function() .Call(cf_sim_draw, pool, rows, length(cs$labels), scale, cs$labels, k,
                       cs$lattice, 0L)$F
    }
    set.seed(11)
    ref <- unlist(lapply(1:7, function(i) one()))
    seed_after <- .Random.seed
    ext <- if (cs$stat == 0L) abs(ref) else ref
    # Ties with null values, and values a rounding step beside them.
    tied <- sample(ext[is.finite(ext)], 4)
    obs <- sort(c(runif(20, 0, 4), tied, tied * (1 + 2^-52), 0, Inf))
    a <- nt_args(pool, rows, cs$labels, rep(scale, k), statistic = cs$stat, obs = obs,
                 nsim = 7L, keep = 12L, use_lattice = cs$lattice)
    set.seed(11)
    res <- nt_call(a)
    expect_identical(.Random.seed, seed_after)
    expect_identical(res, tally_ref(ref, ext, obs, 12L))
    # Replicates split over two calls add up to the same tally.
    set.seed(11)
    r3 <- nt_call(modifyList(a, list(nsim = 3L, keep = 1000L)))
    r4 <- nt_call(modifyList(a, list(nsim = 4L, keep = 1000L)))
    expect_identical(.Random.seed, seed_after)
    expect_identical(r3$counts + r4$counts, res$counts)
    expect_identical(r3$m + r4$m, res$m)
    expect_identical(c(r3$keep, r4$keep), ref[!is.nan(ext)])
  }
  # No replicates: no draws, an empty tally.
  set.seed(11)
  res <- nt_call(nt_args(pool, rows, 0:1, rep(scale, 2), obs = 1:3, nsim = 0L, keep = 5L))
  expect_identical(res, list(counts = numeric(4), m = 0, keep = numeric(0)))
  expect_identical(.Random.seed, {
    set.seed(11)
    .Random.seed
  })
})

test_that("the tally is findInterval() for any sorted obs", {
  local_rng()
  pool <- rnorm(300)
  rows <- 200L
  scale <- c(runif(rows - 2L, 0.2, 5), 0, 0)
  set.seed(3)
  t <- unlist(lapply(1:5, function(i) .Call(ct_sim_final, pool, rows, 3L, 3L, scale, 0L, 0L)$t))
  y <- abs(t)
  wide <- sort(c(10^runif(5000, -300, 300), sample(y, 50), 0, 0, Inf))
  obs_sets <- list(
    empty = numeric(0),
    one = 1,
    zeros_and_inf = sort(c(rep(0, 300), runif(500, 0, 6), rep(Inf, 40))),
    negative = sort(-runif(50)),
    signed_zero = c(-1, -0, 0, 0.5),
    infinite = c(-Inf, -Inf, Inf),
    dense_ties = sort(c(rep(y[1], 100), rep(1, 200), y[2:30], runif(100, 0, 8))),
    wide = wide,
    all_null_values = sort(y),
    # more obs than the guide has buckets
    many = sort(c(runif(3e5, 0, 8), rep(y[1:20], 3), rexp(5e4))))
  a <- nt_args(pool, rows, rep(0:1, c(3, 3)), rep(scale, 2), nsim = 5L, keep = 0L)
  for (nm in names(obs_sets)) {
    obs <- obs_sets[[nm]]
    set.seed(3)
    res <- nt_call(modifyList(a, list(obs = obs)))
    expect_identical(res$counts, tally_ref(t, y, obs, 0L)$counts, info = nm)
    expect_identical(res$m, 1000)
  }
})

test_that("moderated statistics match a plain-R recomputation from the same draws", {
  local_rng()
  pool <- rt(200, 6)
  rows <- 12L
  # Feature 1 is constant with a zero prior variance: 0 / 0 for every
  # statistic, Welch's guard applying only when there are no priors.
  flat <- 1 + rows * (0:2)
  scale3 <- replace(runif(3 * rows, 0.3, 2), flat, 0)
  # Class ranges of different lengths, partly overlapping.
  off3 <- c(0, 40, 40, 200, 10, 97)
  cases <- list(
    list(stat = 0L, labels = c(0L, 1L, 1L, 0L, 1L, 0L, 0L), scale_df = c(4, 0),
         prior_df = c(3.5, Inf)),
    list(stat = 0L, labels = c(2L, 0L, 1L, 1L, 0L, 2L, 1L, 0L), scale_df = c(0, 6, 2.5),
         prior_df = c(2, 0, Inf)),
    list(stat = 0L, labels = rep(0:2, c(3, 2, 4)), scale_df = c(0, 0, 0), prior_df = c(0, 0, 0)),
    list(stat = 1L, labels = rep(0:1, c(4, 3)), scale_df = c(5, 5), prior_df = c(4.2, 1)),
    list(stat = 1L, labels = c(0L, 1L, 2L, 2L, 1L, 0L), scale_df = c(3, 0, 1),
         prior_df = c(Inf, 0, 0)),
    list(stat = 1L, labels = rep(0:2, 3), scale_df = c(0, 0, 0), prior_df = c(7, 0, 0)),
    # class weights, and one chi-squared draw per feature for all classes
    list(stat = 1L, labels = rep(0:1, c(3, 4)), scale_df = 6, prior_df = c(3, 0),
         weight = c(4, 0.5)),
    list(stat = 1L, labels = c(2L, 0L, 1L, 1L, 0L, 2L), scale_df = 2.5, prior_df = c(Inf, 0, 0),
         weight = c(1, 9, 0.25)))
  for (cs in cases) {
    k <- max(cs$labels) + 1L
    a <- nt_args(pool, rows, cs$labels, scale3[seq_len(rows * k)], offsets = off3[seq_len(2 * k)],
                 scale_df = cs$scale_df, prior_df = cs$prior_df,
                 prior_var = replace(runif(rows * k, 0.5, 1.5), flat[seq_len(k)], 0),
                 statistic = cs$stat, weight = cs$weight %||% rep(1, k),
                 obs = sort(c(runif(60, 0, 5), 0, Inf)), nsim = 4L, keep = 30L)
    set.seed(21)
    ref <- null_ref(a)
    seed_after <- .Random.seed
    set.seed(21)
    res <- nt_call(a)
    expect_identical(.Random.seed, seed_after)
    want <- tally_ref(ref$stat, ref$ext, a$obs, 30L)
    expect_identical(res$counts, want$counts)
    expect_identical(res$m, want$m)
    expect_equal(res$keep, want$keep, tolerance = 1e-12)
  }
})

test_that("the pooled statistic is limma's moderated t and, without a prior, Student's t", {
  skip_if_not_installed("limma")
  local_rng()
  pool <- rnorm(500)
  rows <- 40L
  labels <- rep(0:1, c(4, 5))
  scale <- rep(exp(rnorm(rows)), 2)
  a <- nt_args(pool, rows, labels, scale, statistic = 1L, keep = rows)
  set.seed(8)
  x <- null_ref(a)$x
  design <- stats::model.matrix(~ factor(labels))
  fit <- limma::eBayes(limma::lmFit(x, design))
  expect_true(is.finite(fit$df.prior))
  priors <- list(moderated = list(d0 = fit$df.prior, s0 = rep(fit$s2.prior, length.out = rows),
                                  t = -fit$t[, 2]),
                 student = list(d0 = 0, s0 = numeric(rows), t = vapply(seq_len(rows), function(j) {
                   unname(stats::t.test(x[j, labels == 0], x[j, labels == 1],
                                        var.equal = TRUE)$statistic)
                 }, 1)))
  for (nm in names(priors)) {
    p <- priors[[nm]]
    set.seed(8)
    res <- nt_call(modifyList(a, list(prior_df = c(p$d0, 99), prior_var = c(p$s0, numeric(rows) + 5))))
    expect_equal(res$keep, unname(p$t), tolerance = 1e-10, info = nm)
  }
})

test_that("lattice mode draws what ct_sample_idx draws, and fails off the lattice", {
  pool <- rnorm(120)
  rows <- 6L
  labels <- c(1L, 0L, 2L, 0L, 2L, 1L)
  for (gen in list(c("Mersenne-Twister", 0L), c("L'Ecuyer-CMRG", 1L))) {
    local_rng(gen[1])
    cmrg <- as.integer(gen[2])
    a <- nt_args(pool, rows, labels, runif(3 * rows, 0.5, 2), offsets = c(0, 7, 7, 120, 3, 60),
                 scale_df = c(3, 0, 0), prior_df = c(1.5, 0, 4),
                 prior_var = runif(3 * rows), statistic = 0L,
                 obs = sort(runif(30, 0, 3)), nsim = 3L, keep = 100L,
                 use_lattice = 1L, cmrg_grid = cmrg)
    set.seed(4)
    ref <- null_ref(a, function(n, size) .Call(ct_sample_idx, n, size, 1L, cmrg))
    seed_after <- .Random.seed
    set.seed(4)
    res <- nt_call(a)
    expect_identical(.Random.seed, seed_after, info = gen[1])
    want <- tally_ref(ref$stat, ref$ext, a$obs, 100L)
    expect_identical(res$counts, want$counts, info = gen[1])
    expect_equal(res$keep, want$keep, tolerance = 1e-12, info = gen[1])
  }
  # Wichmann-Hill's outputs are off the 2^-32 lattice: every draw is still
  # made, then the call fails.
  local_rng("Wichmann-Hill")
  set.seed(5)
  used <- lattice_replay(50, 4 * rows, cmrg = FALSE)$used
  set.seed(5)
  runif(used)
  seed_after <- .Random.seed
  set.seed(5)
  a <- nt_args(pool[1:50], rows, rep(0:1, 2), rep(1, 2 * rows), nsim = 1L, use_lattice = 1L)
  expect_native_error(nt_call(a), lattice_message)
  expect_identical(.Random.seed, seed_after)
})

test_that("argument errors come in order, before any draw", {
  local_rng()
  rows <- 3L
  base <- nt_args(rnorm(20), rows, c(0L, 1L, 1L, 0L), rep(1, 2 * rows), obs = c(1, 2))
  msg <- function(s) paste0("nt_draw_tally: ", s)
  # In the order of the checks; case i is applied on top of cases i+1, ...,
  # so each check must come before all the later ones.
  breaks <- list(
    list(list(k = 1L), msg("k must be at least 2")),
    list(list(rows = -1L), msg("rows, nsim and keep must not be negative")),
    list(list(nsim = NA_integer_), msg("rows, nsim and keep must not be negative")),
    list(list(keep = -2L), msg("rows, nsim and keep must not be negative")),
    list(list(statistic = 3L), msg("statistic must be 0, 1 or 2")),
    list(list(offsets = c(0, 20, 0)), msg("length(offsets) != 2 * k")),
    list(list(scale = rep(1, rows)), msg("length(scale) != rows * k")),
    list(list(prior_var = numeric(rows * 2 + 1)), msg("length(prior_var) != rows * k")),
    list(list(scale_df = c(0, 0, 0)), msg("length(scale_df) must be 1 or k, length(prior_df) k")),
    list(list(prior_df = c(0, 0, 0)), msg("length(scale_df) must be 1 or k, length(prior_df) k")),
    list(list(weight = 1), msg("length(weight) != k")),
    list(list(offsets = c(0, 20, 5, 5)),
         msg("class ranges must be whole numbers with 0 <= start < end <= length(pool)")),
    list(list(offsets = c(0, 21, 0, 20)),
         msg("class ranges must be whole numbers with 0 <= start < end <= length(pool)")),
    list(list(offsets = c(0.5, 20, 0, 20)),
         msg("class ranges must be whole numbers with 0 <= start < end <= length(pool)")),
    list(list(offsets = c(NaN, 20, 0, 20)),
         msg("class ranges must be whole numbers with 0 <= start < end <= length(pool)")),
    list(list(labels = c(0L, 1L, NA, 0L)), msg("class index out of range")),
    list(list(labels = c(0L, 2L, 1L, 0L)), msg("class index out of range")),
    list(list(labels = c(0L, 0L, 0L)), msg("every class needs at least one column")),
    list(list(scale_df = c(0, Inf)), msg("scale_df must be finite and >= 0")),
    list(list(scale_df = c(-1, 0)), msg("scale_df must be finite and >= 0")),
    list(list(weight = c(1, 0)), msg("weight must be finite and > 0")),
    list(list(weight = c(NaN, 1)), msg("weight must be finite and > 0")),
    list(list(prior_df = c(0, NaN)), msg("prior_df must be >= 0")),
    list(list(prior_df = c(-0.5, 0)), msg("prior_df must be >= 0")),
    list(list(prior_var = c(rep(0, 5), Inf)), msg("prior_var must be finite and >= 0")),
    list(list(prior_var = c(-1, rep(0, 5))), msg("prior_var must be finite and >= 0")),
    list(list(obs = c(2, 1)), msg("obs must be sorted increasingly, without NaN")),
    list(list(obs = c(1, NaN, 3)), msg("obs must be sorted increasingly, without NaN")))
  for (i in seq_along(breaks)) {
    a <- base
    for (b in rev(breaks[i:length(breaks)])) a <- modifyList(a, b[[1]])
    seed <- .Random.seed
    expect_native_error(nt_call(a), breaks[[i]][[2]])
    expect_identical(.Random.seed, seed, info = i)
  }
  # Each message alone, without the later faults.
  for (b in breaks) expect_native_error(nt_call(modifyList(base, b[[1]])), b[[2]])
})

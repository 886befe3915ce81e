# nt_tally: null replicates of the linear model drawn and tallied inside
# the routine. Oracles: a plain-R recomputation from rnorm(), runif() and
# rchisq() (the prior's variates), sample.int() and the lattice replays'
# draws in the routine's order, findInterval() and tabulate() for the
# tally, qr() for the projections, and pchisq() for the prior's variates.

# A model of one or two patterns for `n` samples in variance groups `vg`
# (1-based), design X and contrasts C (coefficients x q): bases from qr().
lm_case <- function(X, C, vg, drop = NULL, statistic = if (ncol(C) > 1L) 1L else 0L) {
  pats <- list(seq_len(nrow(X)))
  if (!is.null(drop)) pats[[2L]] <- setdiff(seq_len(nrow(X)), drop)
  G <- max(vg)
  parts <- lapply(pats, function(s) {
    s <- s[order(vg[s])]
    Q <- qr.Q(qr(X[s, , drop = FALSE]))
    R <- qr.R(qr(X[s, , drop = FALSE]))
    A <- t(C) %*% backsolve(R, diag(ncol(X)))       # estimates from Q'y
    L <- t(chol(A %*% t(A)))
    list(s = s, Q = Q, M = forwardsolve(L, A), counts = tabulate(vg[s], G),
         df = length(s) - ncol(X))
  })
  list(parts = parts, G = G, q = ncol(C),
       model = list(counts = matrix(as.integer(unlist(lapply(parts, `[[`, "counts"))), nrow = G),
                    rank = rep(as.integer(ncol(X)), length(parts)),
                    basis = unlist(lapply(parts, function(p) as.double(p$Q))),
                    contrast = unlist(lapply(parts, function(p) as.double(p$M))),
                    df = vapply(parts, function(p) as.double(p$df), 0), q = as.integer(ncol(C)),
                    statistic = as.integer(statistic)))
}

lm_args <- function(case, pools, pattern, prior_df, ref_df) {
  ends <- cumsum(lengths(pools))
  list(null = "pools", pool = unlist(pools), offsets = as.double(rbind(ends - lengths(pools), ends)),
       pattern = as.integer(pattern), prior_df = prior_df, ref_df = ref_df,
       back_df = numeric(0), back = list())
}

# The observed values carried back to each other residual df of the
# patterns (the same upper tail probability), as the caller passes them.
with_back <- function(case, d, obs) {
  total <- d$prior_df + case$model$df
  other <- unique(total[is.finite(total) & total != d$ref_df])
  d$back_df <- other
  d$back <- lapply(other, function(df) {
    if (case$model$statistic == 0L) {
      qt(pt(obs, d$ref_df, lower.tail = FALSE, log.p = TRUE), df, lower.tail = FALSE, log.p = TRUE)
    } else {
      qf(pf(obs, case$q, d$ref_df, lower.tail = FALSE, log.p = TRUE), case$q, df,
         lower.tail = FALSE, log.p = TRUE)
    }
  })
  d
}

# One chisq(d0) variate as the routine draws it: for d0 >= 2 by Marsaglia
# and Tsang's gamma method from rnorm() and runif(), below by rchisq().
prior_chisq <- function(d0) {
  if (d0 < 2) return(stats::rchisq(1, d0))
  d <- d0 / 2 - 1 / 3
  c <- 1 / sqrt(9 * d)
  repeat {
    x <- stats::rnorm(1)
    v <- 1 + c * x
    if (v <= 0) next
    v <- v * v * v
    u <- stats::runif(1)
    x2 <- x * x
    if (u < 1 - 0.0331 * x2 * x2 || log(u) < 0.5 * x2 + d * (1 - v + log(v))) return(2 * d * v)
  }
}

# The routine's replicates in plain R, in units of the prior's SD: per
# replicate (one tile), the features' prior sums of squares (chisq(d0)),
# then each variance group's cells in feature order.
lm_ref <- function(case, d, nsim, draw_index) {
  stat <- ext <- numeric(0)
  rows <- length(d$pattern)
  for (r in seq_len(nsim)) {
    prior <- if (d$prior_df == 0 || is.infinite(d$prior_df)) rep(0, rows)
             else vapply(seq_len(rows), function(j) prior_chisq(d$prior_df), 0)
    cells <- lapply(seq_len(case$G), function(g) {
      need <- sum(vapply(d$pattern, function(p) case$parts[[p + 1L]]$counts[g], 0))
      w <- d$offsets[2 * g] - d$offsets[2 * g - 1]
      d$pool[d$offsets[2 * g - 1] + draw_index(w, need)]
    })
    used <- rep(0, case$G)
    for (j in seq_len(rows)) {
      part <- case$parts[[d$pattern[j] + 1L]]
      y <- unlist(lapply(seq_len(case$G), function(g) {
        k <- part$counts[g]
        v <- cells[[g]][used[g] + seq_len(k)]
        used[g] <<- used[g] + k
        v
      }))
      cc <- crossprod(part$Q, y)
      rss <- sum((y - part$Q %*% cc)^2)
      u <- part$M %*% cc
      total <- d$prior_df + part$df
      v <- if (is.infinite(d$prior_df)) 1 else (prior[j] + rss) / total
      map <- is.finite(total) && total != d$ref_df
      if (case$model$statistic == 0L) {
        t <- u[1] / sqrt(v)
        e <- abs(t)
        if (map) e <- qt(pt(e, total, lower.tail = FALSE, log.p = TRUE), d$ref_df,
                         lower.tail = FALSE, log.p = TRUE)
        stat <- c(stat, sign(t) * e)
      } else {
        e <- sum(u^2) / (case$q * v)
        if (map) e <- qf(pf(e, case$q, total, lower.tail = FALSE, log.p = TRUE), case$q, d$ref_df,
                         lower.tail = FALSE, log.p = TRUE)
        stat <- c(stat, e)
      }
      ext <- c(ext, e)
    }
  }
  list(stat = stat, ext = ext)
}

test_that("replicates are the plain-R model's, drawn in the routine's order, for every prior", {
  set.seed(81)
  n <- 7
  vg <- c(1, 1, 1, 2, 2, 2, 2)
  X <- cbind(1, c(0, 1, 0, 1, 0, 1, 0), rnorm(n))
  pools <- list(rnorm(11), rnorm(5))
  cases <- list(
    list(C = matrix(c(0, 1, 0)), d0 = 3.5, drop = NULL),
    list(C = matrix(c(0, 1, 0)), d0 = 3.5, drop = 2),       # a feature on 6 samples, mapped
    list(C = matrix(c(0, 1, 0)), d0 = Inf, drop = 2),
    list(C = matrix(c(0, 1, 0)), d0 = 0, drop = 5),         # no prior, mapped by its own df
    list(C = matrix(c(0, 1, 0)), d0 = 0.02, drop = NULL),   # chisq(d0) draws near 0
    list(C = cbind(c(0, 1, 0), c(0, 0, 1)), d0 = 2, drop = 7))
  for (i in seq_along(cases)) {
    cs <- cases[[i]]
    case <- lm_case(X, cs$C, vg, drop = cs$drop)
    pattern <- c(0, 0, if (!is.null(cs$drop)) 1, 0)
    d <- lm_args(case, pools, pattern, cs$d0, cs$d0 + n - 3)
    obs <- sort(c(0.2, 1, 1.5, 3))
    d <- with_back(case, d, obs)
    for (sampler in c("sample.int", "lattice")) {
      flags <- sampler_flags(sampler)
      set.seed(82)
      d$top <- 5L
      got <- .Call(nt_tally, case$model, d, obs, 3L, 100L, flags[["use_lattice"]],
                   flags[["cmrg_grid"]])
      after <- get_seed()
      set.seed(82)
      index <- function(w, need) {
        if (sampler == "lattice") pool_lattice_draw(w, need, FALSE) else sample.int(w, need, TRUE)
      }
      ref <- lm_ref(case, d, 3L, index)
      info <- paste("case", i, sampler)
      expect_identical(get_seed(), after, info = info)
      expect_equal(got$keep, ref$stat, tolerance = 1e-10, info = info)
      expect_identical(got$counts, as.double(tabulate(findInterval(ref$ext, obs) + 1L, 5L)),
                       info = info)
      expect_identical(got$m, as.double(length(ref$ext)), info = info)
      # the largest extremeness values on the reference df, decreasing
      ext <- if (ncol(cs$C) == 1L) abs(ref$stat) else ref$stat
      expect_equal(got$top, head(sort(ext, decreasing = TRUE), 5L), tolerance = 1e-10,
                   info = info)
    }
  }
})

test_that("the prior's variates, drawn as the routine draws them, are chi-squared", {
  # d0 = 2 is the smallest drawn by the gamma method; far from the bound a
  # wrong constant shows in the upper tail
  for (d0 in c(2, 2.7, 6, 40)) {
    set.seed(round(10 * d0))
    z <- vapply(1:20000, function(i) prior_chisq(d0), 0)
    expect_gt(stats::ks.test(z, "pchisq", d0)$p.value, 1e-3, label = paste("KS, d0 =", d0))
    expect_equal(mean(z > stats::qchisq(0.99, d0)), 0.01, tolerance = 0.25, info = paste(d0))
  }
})

test_that("the lattice draws take halves of lattice values up to 2^15 pool values", {
  # the widths either side of the halves' limit, a width whose halves
  # reject about a third of their candidates, on both lattices
  cases <- expand.grid(width = c(5, 21846, 2^15, 2^15 + 1), kind = c("Mersenne-Twister", "L'Ecuyer-CMRG"),
                       stringsAsFactors = FALSE)
  X <- cbind(1, rep(0:1, 3))
  case <- lm_case(X, matrix(c(0, 1)), rep(1:2, each = 3))
  for (i in seq_len(nrow(cases))) {
    local_rng(cases$kind[i])
    cmrg <- cases$kind[i] == "L'Ecuyer-CMRG"
    set.seed(90 + i)
    pools <- list(rnorm(cases$width[i]), rnorm(7))
    d <- lm_args(case, pools, rep(0, 40), 3, 7)
    obs <- sort(rnorm(5, sd = 2))
    d$top <- 0L
    set.seed(95)
    got <- .Call(nt_tally, case$model, d, obs, 2L, 1000L, 1L, as.integer(cmrg))
    after <- get_seed()
    set.seed(95)
    ref <- lm_ref(case, d, 2L, function(w, need) pool_lattice_draw(w, need, cmrg))
    info <- paste(cases$width[i], cases$kind[i])
    expect_identical(get_seed(), after, info = info)
    expect_equal(got$keep, ref$stat, tolerance = 1e-10, info = info)
  }
})

test_that("replicates do not depend on how a run is cut into calls", {
  set.seed(83)
  X <- cbind(1, rep(0:1, 4))
  case <- lm_case(X, matrix(c(0, 1)), rep(1:2, each = 4))
  rows <- 1500                                       # more than one tile
  d <- lm_args(case, list(rnorm(50), rnorm(30)), rep(0, rows), 4, 10)
  d$top <- 40L
  obs <- sort(rnorm(20, sd = 2))
  call <- function(n) .Call(nt_tally, case$model, d, obs, as.integer(n), 10L, 1L, 0L)
  set.seed(84)
  whole <- call(5)
  after <- get_seed()
  set.seed(84)
  a <- call(2)
  b <- call(3)
  expect_identical(a$counts + b$counts, whole$counts)
  expect_identical(a$m + b$m, whole$m)
  expect_identical(sort(c(a$top, b$top), decreasing = TRUE)[1:40], whole$top)
  expect_identical(get_seed(), after)
})

test_that("bad arguments are refused before any draw", {
  X <- cbind(1, rep(0:1, 3))
  case <- lm_case(X, matrix(c(0, 1)), rep(1, 6))
  d <- lm_args(case, list(rnorm(10)), c(0, 0), 2, 6)
  bad_model <- function(...) utils::modifyList(case$model, list(...))
  bad_draw <- function(...) utils::modifyList(d, list(...))
  cases <- list(
    list(bad_model(q = 0L), d, "nt_tally: q must be at least 1"),
    list(bad_model(statistic = 2L), d, "nt_tally: a linear model's statistic must be 0 or 1"),
    list(bad_model(q = 2L), d, "nt_tally: a t statistic tests one contrast"),
    list(bad_model(df = c(4, 4)), d, "nt_tally: counts, rank and df must describe the same patterns"),
    list(bad_model(rank = 7L), d, "nt_tally: each pattern needs q <= rank <= samples"),
    list(bad_model(df = 0), d, "nt_tally: residual degrees of freedom must be finite and > 0"),
    list(bad_model(basis = case$model$basis[-1]), d, "nt_tally: basis or contrast shorter than the patterns need"),
    list(bad_model(contrast = c(case$model$contrast, 1)), d, "nt_tally: basis or contrast longer than the patterns need"),
    list(bad_model(basis = replace(case$model$basis, 1, NaN)), d, "nt_tally: basis must be finite"),
    list(case$model[names(case$model) != "q"], d, "nt_tally: missing element q"),
    list(case$model, bad_draw(offsets = c(0, 11)), "nt_tally: group ranges must be whole numbers with 0 <= start < end <= length(pool)"),
    list(case$model, bad_draw(offsets = c(0, 10, 0, 10)), "nt_tally: length(offsets) != 2 * variance groups"),
    list(case$model, bad_draw(pool = c(d$pool[-1], Inf)), "nt_tally: pool must be finite"),
    list(case$model, bad_draw(pattern = c(0L, 1L)), "nt_tally: pattern index out of range"),
    list(case$model, bad_draw(prior_df = -1), "nt_tally: prior_df must be >= 0"),
    list(case$model, bad_draw(ref_df = NaN), "nt_tally: ref_df must be > 0"),
    list(case$model, bad_draw(top = -1L), "nt_tally: top must not be negative"),
    list(case$model, bad_draw(null = "lm"),
         "nt_tally: null must be \"pools\", \"classes\", \"blocks\", \"permutations\" or \"rotation\""),
    list(case$model, bad_draw(back_df = 3), "nt_tally: back and back_df must have the same length"),
    list(bad_model(df = 3), d, "nt_tally: no observed values carried back to a pattern's residual df"),
    list(case$model, replace(bad_draw(back_df = 3), "back", list(list(c(1, 2)))),
         "nt_tally: each element of back must be as long as obs"))
  set.seed(85)
  before <- get_seed()
  for (cs in cases) {
    expect_error(.Call(nt_tally, cs[[1]], cs[[2]], 1, 2L, 0L, 0L, 0L), cs[[3]], fixed = TRUE,
                 info = cs[[3]])
  }
  expect_error(.Call(nt_tally, case$model, d, c(2, 1), 2L, 0L, 0L, 0L),
               "nt_tally: obs must be sorted increasingly, without NaN", fixed = TRUE)
  expect_error(.Call(nt_tally, case$model, d, 1, -1L, 0L, 0L, 0L),
               "nt_tally: nsim and keep must not be negative", fixed = TRUE)
  expect_identical(get_seed(), before)
})

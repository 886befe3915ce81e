# Paired samples and intervals for the difference of the group means in
# resample_welch().

# ---- intervals ----

check_level <- function(level, call = parent.frame()) {
  if (!is.numeric(level) || length(level) != 1L || is.na(level) || level <= 0 || level >= 1) {
    got <- if (is.numeric(level) && length(level) == 1L) format(level) else NULL
    abort("{.arg level} must be a single number between 0 and 1, such as {.val {0.95}}.",
          x = if (is.null(got)) "It is {.obj_type_friendly {level}}." else "It is {got}.",
          call = call)
  }
  as.double(level)
}

# Half-widths of the intervals diff +- q * se, in the data's units (`se` is
# in the rescaled units of the setup). A feature with no spread at all has
# a zero-width interval, as it has no sampling error to show.
interval_half <- function(se, df, level, u) {
  spread <- !is.na(se) & se > 0
  df[!spread | is.na(df)] <- 1
  q <- stats::qt(1 - (1 - level) / 2, df)
  ifelse(spread, q * se, 0) * u
}

# The Welch interval of t.test(): se from each group's own variance, on
# Welch-Satterthwaite degrees of freedom.
welch_half <- function(fit, sizes, level, u) {
  a <- fit$ss[, 1L] / (sizes[1L] - 1) / sizes[1L]
  b <- fit$ss[, 2L] / (sizes[2L] - 1) / sizes[2L]
  df <- (a + b)^2 / (a^2 / (sizes[1L] - 1) + b^2 / (sizes[2L] - 1))
  interval_half(sqrt(a + b), df, level, u)
}

# The interval of the moderated t: its standard error on d0 + n - 2 degrees
# of freedom, capped as limma caps them at those of all analysed features
# together (which matters only when the prior is a point, d0 = Inf).
moderated_half <- function(v, sizes, d0, analysed, level, u) {
  df <- min(d0 + sum(sizes) - 2, (sum(sizes) - 2) * analysed)
  interval_half(sqrt(v[, 1L] / sizes[1L] + v[, 2L] / sizes[2L]), rep(df, nrow(v)), level, u)
}

# conf.low and conf.high, right after diff; NA where diff is.
add_intervals <- function(columns, half) {
  columns$conf.low <- columns$diff - half
  columns$conf.high <- columns$diff + half
  at <- match("diff", names(columns))
  rest <- setdiff(names(columns), c(names(columns)[seq_len(at)], "conf.low", "conf.high"))
  columns[c(names(columns)[seq_len(at)], "conf.low", "conf.high", rest)]
}

# ---- paired samples ----

# The columns of each pair: list(first, second, ids), the columns of group
# 1 and group 2 in the order of the subject ids, or NULL without pairs.
check_pairs <- function(pair, g, x, call = parent.frame()) {
  if (is.null(pair)) return(NULL)
  if (!(is.factor(pair) || is.character(pair) || is.numeric(pair)) || !is.null(dim(pair))) {
    abort("{.arg pair} must be a vector of subject ids: a factor, character or integer vector.",
          x = "It is {.obj_type_friendly {pair}}.", call = call)
  }
  if (length(pair) != ncol(x)) {
    abort("{.arg pair} must have one subject id per column of {.arg x}.",
          x = "{.arg pair} has {length(pair)} entr{?y/ies}; {.arg x} has {ncol(x)} column{?s}.",
          call = call)
  }
  if (anyNA(pair)) {
    abort("{.arg pair} must not contain missing values.",
          i = "Drop the columns whose subject is unknown, and their partners, before the call.",
          call = call)
  }
  p <- as_grouping(pair, ncol(x), colnames(x), arg = "pair", call = call)
  counts <- table(p, g)
  if (any(counts != 1L)) {
    ids <- levels(p)
    lev <- levels(g)
    problems <- character()
    for (k in seq_along(lev)) {
      absent <- ids[counts[, k] == 0L]
      twice <- ids[counts[, k] > 1L]
      if (length(absent)) {
        problems <- c(problems, x = cli::format_inline(
          "Group {.val {lev[k]}}: {cli::qty(length(absent))}subject{?s} {.val {absent}} {?has/have} no column."))
      }
      if (length(twice)) {
        problems <- c(problems, x = cli::format_inline(
          "Group {.val {lev[k]}}: {cli::qty(length(twice))}subject{?s} {.val {twice}} {?is/are} on more than one column."))
      }
    }
    abort(c("Each subject id in {.arg pair} must be on exactly one column of each group.",
            gsub("([{}])", "\\1\\1", problems)), call = call)
  }
  cols <- lapply(levels(g), function(l) {
    at <- which(g == l)
    at[match(levels(p), p[at])]
  })
  list(first = cols[[1L]], second = cols[[2L]], ids = levels(p))
}

# The paired null draws through sample.int() (with random signs from the
# same draw), so it has no lattice form and no draws without replacement.
check_paired_run <- function(run, sampler, call = parent.frame()) {
  if (run$null != "residual") {
    abort("The {.val {run$null}} null has no paired form; use {.code null = \"residual\"}.",
          call = call)
  }
  if (identical(check_choice(sampler, c("auto", "sample.int", "lattice"), "sampler", call = call),
                "lattice")) {
    abort("Paired samples are simulated through {.fn sample.int}; use {.code sampler = \"sample.int\"}.",
          call = call)
  }
  run$sampler <- "sample.int"
  run
}

# The setup of the paired test: the within-pair differences d (group 1
# minus group 2) of each feature are a one-sample problem. t is the paired
# t, mean(d) / (sd(d) / sqrt(n)), and t.moderated divides by the moderated
# variance of the differences instead, on n - 1 degrees of freedom.
#
# The null: under no effect a difference is symmetric about zero, so each
# feature's residuals d - mean(d), studentised by their own SD times
# sqrt((n - 1) / n), are pooled over features and drawn with a random sign.
# Moderated, the pool holds their normal scores (see class_draw()) and a
# replicate's feature has the SD drawn from its posterior; plain, the
# studentised residuals themselves and the feature's own SD, as
# shared_draw() does for two groups.
paired_setup <- function(x, g, pairs, moderate, level, call = parent.frame()) {
  n <- length(pairs$first)
  u <- unit_scale(x)
  xs <- x / u
  ok <- rowSums(!is.finite(xs)) == 0L
  d <- xs[, pairs$first, drop = FALSE] - xs[, pairs$second, drop = FALSE]
  d[!ok, ] <- 0
  m <- rowMeans(d)
  # equal differences: pin their mean so no spread is made up in the last bit
  flat <- row_range(d) == 0
  m[flat] <- d[flat, 1L]
  ss <- rowSums((d - m)^2)
  ss[flat] <- 0
  sd <- sqrt(ss / (n - 1))
  t <- ifelse(m == 0, 0, m / (sd / sqrt(n)))
  na <- function(v) ifelse(ok, v, NA_real_)
  columns <- data.frame(t = na(t), sp = na(sd * u), diff = na(m * u))
  info <- list(test = "welch", groups = levels(g), sizes = rep(n, 2L), null = "residual",
               moderate = moderate, features = nrow(x), analysed = sum(ok),
               paired = TRUE, pairs = n)
  if (!moderate) {
    stat <- columns$t
    half <- interval_half(sd / sqrt(n), rep(n - 1, nrow(x)), level, u)
    use <- ok & ss > 0
    pool <- (d[use, , drop = FALSE] - m[use]) / (sd[use] * sqrt((n - 1) / n))
    rows <- sum(use)
    simulate <- paired_simulator(as.double(pool), rows, n, sd[use], 0, NULL, NULL)
    info$statistic <- "t"
  } else {
    prior <- fit_variance_prior((ss / (n - 1))[ok] * u[ok]^2, n - 1)
    tau0 <- prior$var / u^2
    v <- moderated_var(ss, n - 1, prior$df, tau0)
    stat <- na(ifelse(m == 0, 0, m / sqrt(v / n)))
    columns$t.moderated <- stat
    df <- min(prior$df + n - 1, (n - 1) * sum(ok))
    half <- interval_half(sqrt(v / n), rep(df, nrow(x)), level, u)
    s <- if (n > 2L) sd else sqrt(v)
    use <- ok & s > 0
    pool <- shape_pool((d[use, , drop = FALSE] - m[use]) / (s[use] * sqrt((n - 1) / n)), n)
    posterior <- is.finite(prior$df)
    a <- if (posterior) prior$df * tau0 + ss else tau0
    rows_use <- ok & a > 0
    if (!length(pool)) rows_use <- rows_use & FALSE
    rows <- sum(rows_use)
    simulate <- paired_simulator(pool, rows, n, a[rows_use],
                                 if (posterior) prior$df + n - 1 else 0,
                                 prior$df, tau0[rows_use])
    info$statistic <- "t.moderated"
    info$prior <- list(df = prior$df, var = prior$var)
  }
  columns <- add_intervals(columns, na(half))
  draw <- list(pool = pool, rows = rows, labels = seq_len(n))
  test_setup(columns, stat, abs, draw, simulate, info, NULL, rownames(x), call)
}

# A function of reps that simulates the next `reps` replicates of the
# paired null and returns their statistics, replicate after replicate. Each
# replicate draws, in this order, the features' chi-squared variates (with
# a posterior scale: `df` > 0; `scale` then holds d0 s0^2 + ss, otherwise
# the SDs) and n signed pool indices per feature from sample.int(), where an
# index past the pool means its negative; so n replicates in one call are
# those of any split into several calls. Closes over its arguments only.
paired_simulator <- function(pool, rows, n, scale, df, prior_df, prior_var) {
  invisible(list(pool, rows, n, scale, df, prior_df, prior_var))
  function(reps) {
    signed <- c(pool, -pool)
    out <- numeric(reps * rows)
    for (b in seq_len(reps)) {
      s <- if (df > 0) sqrt(scale / stats::rchisq(rows, df)) else scale
      z <- matrix(signed[sample.int(length(signed), rows * n, replace = TRUE)], rows) * s
      m <- rowMeans(z)
      ss <- rowSums((z - m)^2)
      v <- if (is.null(prior_df)) ss / (n - 1) else moderated_var(ss, n - 1, prior_df, prior_var)
      out[(b - 1) * rows + seq_len(rows)] <- m / sqrt(v / n)
    }
    out
  }
}

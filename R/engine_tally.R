# A test's setup on run_test()'s contract, checked (the setups are built in
# the setup_ files); print(), summary(), plot() and
# replay_stream() read what its `info` records (title, groups, statistic,
# contrasts, design), never the test's name. `parts`: the setups of the
# features with missing values of the classical tests (see missing_parts());
# `classical`: what the linear model found per feature, for the group tests'
# classical columns; `shared`: the classical tests' shared draw, which the
# features with missing values draw their null from.
# One argument per field of the setup, which validate_setup() checks.
new_setup <- function(stat, extreme, columns, tally, reference, draws, info, names,
                      parts = NULL, classical = NULL, shared = NULL) {
  validate_setup(list(stat = stat, extreme = extreme, columns = columns, tally = tally,
                      reference = reference, draws = draws, info = info, names = names,
                      parts = parts, classical = classical, shared = shared))
}

# What run_test() and the methods rely on; a setup that lacks it is a
# fault of the package, not of the call.
validate_setup <- function(setup) {
  n <- length(setup$stat)
  fault <- function(what) {
    abort(c("Internal fault: a test's setup {what}.", i = "Please report it, with the call."),
          class = "setup", call = NULL)
  }
  if (!is.numeric(setup$stat)) fault("has no numeric statistic")
  if (!identical(setup$extreme, abs) && !identical(setup$extreme, identity)) {
    fault("ranks its statistic by neither abs() nor identity()")
  }
  columns_ok <- is.function(setup$columns) ||
    (is.data.frame(setup$columns) && nrow(setup$columns) == n)
  if (!columns_ok) fault("has columns that are neither a function nor one row per feature")
  if (!is.function(setup$tally)) fault("has no tally")
  if (!isTRUE(setup$reference$statistic %in% c("t", "F"))) fault("has no reference distribution")
  if (!is.numeric(setup$draws) || length(setup$draws) != 1L || !isTRUE(setup$draws >= 0)) {
    fault("has no count of draws per replicate")
  }
  if (!is.null(setup$names) && length(setup$names) != n) {
    fault("names another number of features than it tests")
  }
  missing <- setdiff(c("test", "setup", "title", "statistic", "null", "groups", "sizes", "pooled",
                       "features"), names(setup$info))
  if (length(missing)) fault(sprintf("records no %s", paste(missing, collapse = ", ")))
  for (part in setup$parts) {
    if (!is.numeric(part$index) || !is.function(part$setup$tally)) {
      fault("has a part without features or tally")
    }
  }
  setup
}

# The default number of replicates: enough for a pooled null of `target`
# statistics (null_target()), whatever the number of features. On very
# many features a handful of replicates already holds that many: more
# would add time, not precision.
default_nsim <- function(pooled, target = null_most) {
  as.integer(min(.Machine$integer.max, max(1, ceiling(target / max(1, pooled)))))
}

null_target <- function(stat, ref) {
  e <- abs(stat[!is.na(stat)])
  m <- length(e)
  if (!m) return(null_least)
  # only p-values below 5% can pass: the tail function for those alone
  tail_p <- function(v) {
    if (ref$statistic == "t") 2 * stats::pt(v, ref$df[[1L]], lower.tail = FALSE)
    else stats::pf(v, ref$df[[1L]], ref$df[[2L]], lower.tail = FALSE)
  }
  p <- tail_p(e[e >= (if (ref$statistic == "t") stats::qt(0.975, ref$df[[1L]])
                      else stats::qf(0.95, ref$df[[1L]], ref$df[[2L]]))])
  p <- sort(p[p <= 0.05])
  passed <- which(p <= 0.05 * seq_along(p) / m)
  if (!length(passed)) return(null_least)
  cutoff <- 0.05 * max(passed) / m
  min(null_most, max(null_least, null_at_cutoff / cutoff))
}

# Runs nsim replicates in successive chunks and combines their tallies in
# chunk order. Each chunk continues R's random stream where the previous one
# stopped, so the combined tally is the same for every chunk size. The
# chunk sizes are produced one at a time: memory does not grow with nsim.
run_chunks <- function(nsim, chunk_size, fun, progress = TRUE, label = NULL) {
  if (progress) {
    bar <- cli::cli_progress_bar(label, total = nsim, clear = TRUE)
  }
  acc <- NULL
  done <- 0
  while (done < nsim) {
    n <- as.integer(min(chunk_size, nsim - done))
    # only as many null statistics kept as the run still needs
    acc <- combine_tallies(acc, fun(n, max(0L, keep_null - length(acc$keep))))
    done <- done + n
    if (progress) cli::cli_progress_update(inc = n, id = bar)
    check_interrupt()
  }
  if (progress) cli::cli_progress_done(id = bar)
  acc
}

# `top`: the tail_keep largest extremeness values, decreasing, for the tail
# fit (see stage_tail.R); the largest of two tallies' are the largest of their
# union, so they combine to the same values in any grouping of replicates.
combine_tallies <- function(a, b, cap = keep_null) {
  if (is.null(a)) return(b)
  keep <- if (length(a$keep) >= cap) a$keep else {
    k <- c(a$keep, b$keep)
    k[seq_len(min(length(k), cap))]
  }
  out <- list(counts = a$counts + b$counts, m = a$m + b$m, keep = keep,
              top = largest(c(a$top, b$top), tail_keep))
  # a joint null's outputs across the features of each replicate
  if (!is.null(a$maxima)) {
    out[c("maxt", "maxima", "discoveries", "beyond")] <- combine_rotation(a, b)
  }
  out
}

largest <- function(v, n) {
  if (length(v) <= n) return(sort(v, decreasing = TRUE))
  sort(v, decreasing = TRUE)[seq_len(n)]
}

# The observed extremeness values a tally is made against.
tally_obs <- function(stat, extreme) sort(extreme(stat[!is.na(stat)]))

# p-values in feature order from a tally: (1 + #null at least as extreme -
# f) / (1 + M). A null statistic is at least as extreme as the i-th smallest
# observed value when at least i observed values lie at or below it.
# Features whose counts tie (no null statistic falls between them) are
# told apart by f, the share of the way from the least extreme of them
# to the next more extreme feature at which each one's statistic lies:
# less than one null statistic, below the simulation's resolution, but
# p-values then fall strictly as the statistic grows, and a ranking by
# p-value is the ranking by the statistic. Equal statistics keep equal
# p-values; the most extreme features, which no other follows, keep the
# plain count.
tally_p_values <- function(tally, stat, extreme, ranks = observed_ranks(stat, extreme)) {
  p <- rep(NA_real_, length(stat))
  at_least <- rev(cumsum(rev(tally$counts)))[-1L]
  a <- at_least[ranks$at]
  p[ranks$has] <- (1 + a - count_fraction(extreme(stat[ranks$has]), a, ranks$order)) /
    (1 + tally$m)
  p
}

# `o` orders e increasingly (observed_ranks() has it).
count_fraction <- function(e, a, o = order(e)) {
  n <- length(e)
  if (n < 2L) return(numeric(n))
  es <- e[o]
  as <- a[o]
  start <- c(TRUE, as[-1L] != as[-n])
  group <- cumsum(start)
  first <- es[start]
  lo <- first[group]
  hi <- c(first[-1L], Inf)[group]
  f <- (es - lo) / (hi - lo)
  f[!is.finite(f)] <- 0
  out <- numeric(n)
  out[o] <- f
  out
}

# Which features have a statistic (`has`), the position of each one's
# extremeness among the observed values sorted increasingly (the first of
# ties, `at`), and the order that sorts them: what turns a tally into
# p-values, known before the tally.
observed_ranks <- function(stat, extreme) {
  has <- which(!is.na(stat))
  e <- extreme(stat[has])
  # match(e, sort(e)) without its hash table: in sorted order, each value's
  # position carried over its ties
  o <- order(e)
  s <- e[o]
  n <- length(s)
  first <- seq_len(n)
  if (n > 1L) first[c(FALSE, s[-1L] == s[-n])] <- 0L
  at <- integer(n)
  at[o] <- cummax(first)
  list(has = has, at = at, order = o)
}

# Honours a pending interrupt or an expired time limit (setTimeLimit()) now.
# R itself checks them only every so many evaluations, which in a loop of a
# few calls to native code can be seconds apart; Sys.sleep() checks them.
check_interrupt <- function() Sys.sleep(0)

current_seed <- function() get0(".Random.seed", envir = globalenv(), inherits = FALSE)

# The null's size, chosen for the precision of Benjamini-Hochberg decisions
# at 5%, not for the floor (features past it take their p-values from the
# tail fit, stage_tail.R). The decisions turn on the p-values near the
# BH cutoff p*, whose Monte Carlo standard error is about sqrt(p* / M):
# the null holds about `null_at_cutoff` statistics beyond p* (an error of
# 5% of p*), read off the observed statistics' normal-theory p-values (the tail
# fit's reference), between `null_least` and `null_most`. Where nothing
# passes the cutoff there is no decision to make precise: the least
# (bench/null_size.R).
null_at_cutoff <- 400

null_least <- 2e5

null_most <- 1e6

# ---- tallies ----

# A tally of null statistics against the observed ones `obs` (the observed
# extremeness values, sorted increasingly), as the native tally returns it
# (see tally_native() in stage_null.R): `counts[b + 1]` is how many null
# statistics have exactly b observed values at or below them (what
# findInterval() returns), `m` how many null statistics there are (NaN ones
# are not counted), `keep` the first ones in draw order, for plots, `top`
# the largest extremeness values. Tallies of successive replicates add up.
keep_null <- 100000L

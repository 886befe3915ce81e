# Several contrasts one at a time, and tests against a threshold.
#
# A linear-model run with several contrasts F-tests them together; each
# contrast's own moderated t gets its p-value from the resampled null of
# that t, made from the same replicates as the F's: the same fit, the same
# moderation and the same draws (the run's recorded seed is replayed), so
# the table of a contrast is what a run with that contrast alone and the
# same variance groups gives. The draws do not depend on the contrast, so
# a replay consumes what the F's run consumed, and R's stream is left
# where that run left it.
#
# With `threshold` (tau > 0) a contrast is tested for |effect| > tau, as
# limma's treat() tests it: its p-value is P(T >= (|b| - tau) / se) +
# P(T >= (|b| + tau) / se), T the null of the moderated t. Here those tail
# probabilities come from the resampled null (with the tail fit beyond its
# floor) instead of the t distribution; the null of a t is symmetric about
# 0, so a one-sided tail probability is half the two-sided one the tally
# gives.

# What the null of each contrast needs, built beside the F's setup (see
# lm_setup()): its statistics, its columns, the tally of its null on the
# F's draws and, with a threshold, the points whose tail probabilities its
# p-values are made of. NULL where nothing is needed. `refit(C)` fits the
# features for other contrasts with the F's variance ratios; `st` holds
# the F's stages (fit, mod, lmd, pats, drawn) and settings (u, moderate,
# level, ref_df, flags, threshold), which every contrast shares.
contrast_setups <- function(C, refit, st) {
  q <- ncol(C)
  if (q == 1L && st$threshold == 0) return(NULL)
  lapply(seq_len(q), function(j) {
    fj <- if (q == 1L) st$fit else refit(C[, j, drop = FALSE])
    # the F's features are tested, and their statistics drawn
    fj$reason <- st$fit$reason
    s <- lm_statistics(fj, st$mod, FALSE, 1L, st$moderate, st$ref_df)
    columns <- lm_columns(fj$est[, 1L], fj$se_unit[, 1L], st$u, st$mod$v, st$mod$df, st$mod$d0,
                          st$mod$tested, s$untested, st$level, s$classical,
                          if (st$moderate) s$moderated, colnames(C)[j])()
    nj <- if (q == 1L) st$lmd else one_contrast_draw(st$lmd, fj, st$pats, st$drawn)
    points <- if (st$threshold > 0) {
      v <- if (st$moderate) st$mod$v else st$mod$s2
      threshold_points(s$stat, st$threshold / (sqrt(v) * fj$se_unit[, 1L] * st$u), st$mod,
                       st$ref_df)
    }
    stat <- if (is.null(points)) s$mapped else points
    list(name = colnames(C)[j], stat = s$mapped, points = points, columns = columns,
         tally = tally_lm(nj, tally_obs(stat, abs), st$flags),
         reference = tail_reference("t", st$ref_df))
  })
}

# The null of one contrast's t: the F's draws (its pools, features and
# patterns) with the maps of that contrast's fit `fj`.
one_contrast_draw <- function(lmd, fj, pats, drawn) {
  d <- lmd$draw
  starts <- d$offsets[c(TRUE, FALSE)]
  ends <- d$offsets[c(FALSE, TRUE)]
  pools <- Map(function(a, b) d$pool[(a + 1):b], starts, ends)
  lm_draw(fj, pats, drawn, pools, length(pools), 1L, null_statistic("lm_t"), d$prior_df, d$ref_df)
}

# The two points of treat()'s p-value, (|t| - tau / se) and (|t| + tau /
# se), of every feature (`tau_se` is tau / se), carried to the reference
# df as the statistics are (see lm_statistics()): 2m values, the first m
# signed.
threshold_points <- function(stat, tau_se, mod, ref_df) {
  a <- abs(stat) - tau_se
  b <- abs(stat) + tau_se
  total <- mod$d0 + mod$df
  other <- which(!is.na(stat) & is.finite(total) & total != ref_df)
  carry <- function(x) {
    sign(x) * stats::qt(stats::pt(abs(x), total[other], lower.tail = FALSE, log.p = TRUE),
                        ref_df, lower.tail = FALSE, log.p = TRUE)
  }
  if (length(other)) {
    a[other] <- carry(a[other])
    b[other] <- carry(b[other])
  }
  c(a, b)
}

# A threshold on the effects' absolute values, in the data's units;
# `engine` FALSE for a test that is not the linear model's.
check_threshold <- function(threshold, engine = TRUE, call = parent.frame()) {
  if (!is.numeric(threshold) || length(threshold) != 1L || !is.finite(threshold) || threshold < 0) {
    abort(c("{.arg threshold} must be a single finite number of at least 0, in the effects' units.",
            i = "On log2 data {.code threshold = log2(1.5)} tests fold changes beyond 1.5."),
          class = "argument", call = call)
  }
  if (threshold > 0 && !engine) {
    abort(c("{.arg threshold} needs the moderated test.",
            i = "Leave {.arg moderate} and {.arg null} at their defaults."),
          class = "argument", call = call)
  }
  as.double(threshold)
}

# The first columns of C that span its columns.
contrast_basis <- function(C) {
  d <- qr(C)
  if (d$rank == ncol(C)) return(C)
  C[, sort(d$pivot[seq_len(d$rank)]), drop = FALSE]
}

# ---- the runs ----

# The nulls of `parts` (contrast_setups()) on the replicates of the run
# `res`, their p-values, and the result with them: for several contrasts
# in the record (`by_contrast`), for one with a threshold as its p-values.
add_contrast_tests <- function(res, parts, run, draws, threshold) {
  info <- attr(res, "resample")
  tallies <- replay_tallies(info, lapply(parts, `[[`, "tally"), run, draws)
  tests <- Map(function(part, tally) {
    c(contrast_p_values(part, tally, run$tail), list(null_sample = tally$keep))
  }, parts, tallies)
  info$threshold <- threshold
  if (length(parts) == 1L) {
    res$p.value <- tests[[1L]]$p
    res$p.adjusted <- stats::p.adjust(res$p.value, method = "BH")
    info$tail <- tests[[1L]]$tail
  } else {
    names(tests) <- vapply(parts, `[[`, "", "name")
    if (!is.null(info$contrast_rank)) res <- all_estimates(res, parts)
    info$by_contrast <- lapply(seq_along(parts), function(j) {
      cols <- parts[[j]]$columns
      cols$p.value <- tests[[j]]$p
      cols$p.adjusted <- stats::p.adjust(cols$p.value, method = "BH")
      rownames(cols) <- rownames(res)
      # the first null statistics, for the plots of the contrast's null
      list(columns = cols, tail = tests[[j]]$tail, null_sample = tests[[j]]$null_sample)
    })
    names(info$by_contrast) <- names(tests)
  }
  attr(res, "resample") <- info
  res
}

# A result whose F tests a span of fewer contrasts than it has: the
# estimates of all of them, in their order, before the F's columns.
all_estimates <- function(res, parts) {
  est <- lapply(parts, function(part) part$columns$estimate)
  names(est) <- vapply(parts, `[[`, "", "name")
  rest <- unclass_test(res)[setdiff(names(res), names(est))]
  out <- cbind(as.data.frame(est, optional = TRUE), rest)
  rownames(out) <- rownames(res)
  attr(out, "resample") <- attr(res, "resample")
  class(out) <- class(res)
  out
}

# run_test() for the setups of the linear-model engine, with the
# contrasts' nulls (or the threshold's) after the run's.
run_with_contrasts <- function(setup, run, chunk_size, label, stamp, threshold,
                               call = parent.frame()) {
  # the contrasts' nulls replay the run's seed, which must then exist
  if (!is.null(setup$by_contrast) && is.null(current_seed())) stats::runif(1L)
  res <- run_test(setup, run, chunk_size, label, stamp, call = call)
  if (is.null(setup$by_contrast)) return(res)
  add_contrast_tests(res, setup$by_contrast, run, setup$draws, threshold)
}

# The tallies of `tallies` (functions of n) on the replicates of the run
# `info` records: each drawn from the run's starting seed with its number
# of replicates, chunks and streams, so on any plan each is what the run
# would have tallied. R's stream is left where the run left it.
replay_tallies <- function(info, tallies, run, draws) {
  after <- current_seed()
  on.exit(assign(".Random.seed", after, envir = globalenv()))
  chunk <- check_chunk_size(NULL, draws, info$nsim)
  lapply(seq_along(tallies), function(j) {
    assign(".Random.seed", info$seed, envir = globalenv())
    if (isFALSE(run$parallel)) {
      run_chunks(info$nsim, info$chunk_size, tallies[[j]], run$progress,
                 sprintf("Simulating the null of contrast %d", j))
    } else {
      run_streams(info$nsim, info$chunk_size, chunk, tallies[[j]], run$parallel)
    }
  })
}

# One contrast's p-values from its tally: two-sided, or with a threshold
# treat()'s sum of two one-sided tail probabilities, each half the
# two-sided one at its point (one minus half where the point is below 0).
contrast_p_values <- function(part, tally, method) {
  e <- if (is.null(part$points)) part$stat else part$points
  p <- p_points <- tally_p_values(tally, e, abs)
  tail <- tail_p_values(p, tally, e, abs, part$reference, method)
  p <- tail$p
  record <- tail$record
  if (!is.null(part$points)) {
    m <- length(part$stat)
    a <- part$points[seq_len(m)]
    lower <- p[seq_len(m)] / 2
    p <- pmin(1, ifelse(a < 0, 1 - lower, lower) + p[m + seq_len(m)] / 2)
    # the record counts features, not points
    if (record$features > 0L) {
      past <- matrix(p_points < (1 + tail_below) / (1 + tally$m), m)
      record$features <- sum(past[, 1L] | past[, 2L], na.rm = TRUE)
    }
  }
  list(p = p, tail = record)
}

# Several contrasts and a threshold in the header print() writes.
describe_contrasts <- function(info) {
  tau <- info$threshold
  by <- info$by_contrast
  c(if (!is.null(tau) && tau > 0) {
      sprintf("Threshold: |effect| > %s, tested on the resampled null as limma's treat() tests it%s",
              format(tau, digits = 4), if (!is.null(by)) " (per contrast; the F is not)" else "")
    },
    if (!is.null(by)) {
      "Per contrast: t tests on the same replicates, see contrast_tests()"
    },
    if (!is.null(info$contrast_rank)) {
      sprintf("The %d contrasts span %d dimension%s: the F tests them on %d numerator df",
              length(by), info$contrast_rank, if (info$contrast_rank == 1L) "" else "s",
              info$contrast_rank)
    })
}

# ---- the user's functions ----

#' Each contrast of a several-contrast run on its own
#'
#' A run of [resample_lm()] with several contrasts F-tests them together;
#' it also tests each contrast alone, with its own moderated t, whose
#' p-value comes from the resampled null of that t on the same fit,
#' moderation and replicates as the F (the run's seed is replayed for each
#' contrast, so the tests are as reproducible as the F and the same on any
#' parallel plan). `contrast_tests(res, "B")` is that contrast's result, as
#' limma's `topTable(coef = "B")` gives it, and as `resample_lm()` with
#' that contrast alone and the same `var_group` gives it; `contrast_tests(res)`
#' is the F's result itself, as `topTable(coef = NULL)`. `contrast_table()`
#' sets every contrast's columns side by side, then the F's.
#'
#' With `threshold` given to [resample_lm()], each contrast's p-values are
#' those of its test of |effect| > `threshold` (see there).
#'
#' @param result A result of [resample_lm()] with several contrasts (for
#'   `contrast_tests()`, any result of it).
#' @param contrast The contrast: its name (a column of the model matrix or
#'   of `contrast`) or position; `NULL` for the F test.
#' @return `contrast_tests()`: a result (class `quillbrook_test`) with
#'   columns `estimate`, `t`, `t.moderated` (with `moderate = TRUE`),
#'   `conf.low`, `conf.high`, `p.value` and `p.adjusted`, whose record is
#'   the run's with that contrast alone. `contrast_table()`: a data frame
#'   with, for each contrast `c`, columns `estimate.c`, `t.moderated.c` (or
#'   `t.c`), `p.value.c` and `p.adjusted.c`, then the F's `F.moderated` (or
#'   `F`), `p.value` and `p.adjusted`.
#' @seealso [decide_tests()] for the features each contrast finds.
#' @examples
#' set.seed(1)
#' samples <- data.frame(group = rep(c("A", "B", "C"), each = 4))
#' x <- matrix(rnorm(300 * 12), nrow = 300,
#'             dimnames = list(sprintf("gene%03d", 1:300), NULL))
#' x[1:15, samples$group == "B"] <- x[1:15, samples$group == "B"] + 2
#' res <- resample_lm(x, ~ group, coef = 2:3, data = samples, nsim = 50)
#' contrast_tests(res, "groupB")
#' head(contrast_table(res))
#' @export
contrast_tests <- function(result, contrast = NULL) {
  info <- check_lm_result(result)
  if (is.null(contrast)) return(result)
  names_c <- colnames(info$contrasts)
  j <- contrast_index(contrast, names_c)
  if (length(names_c) == 1L) return(result)
  part <- info$by_contrast[[j]]
  out <- part$columns
  one <- info
  # what only the F of the contrasts together tests
  one$by_contrast <- NULL
  one$contrast_rank <- NULL
  one$contrasts <- info$contrasts[, j, drop = FALSE]
  one$statistic <- if (isTRUE(info$moderate)) "t.moderated" else "t"
  one$title <- lm_title(one$statistic, names_c[j])
  one$tail <- part$tail
  one$null_sample <- part$null_sample
  one$contrast_of <- names_c
  attr(out, "resample") <- one
  class(out) <- c("quillbrook_test", "data.frame")
  out
}

#' @rdname contrast_tests
#' @export
contrast_table <- function(result) {
  info <- check_lm_result(result, several = TRUE)
  stat <- if (isTRUE(info$moderate)) "t.moderated" else "t"
  at <- feature_rows(result, info, call = environment())$at
  cols <- lapply(names(info$by_contrast), function(name) {
    c <- info$by_contrast[[name]]$columns[at, c("estimate", stat, "p.value", "p.adjusted"), drop = FALSE]
    names(c) <- paste(names(c), name, sep = ".")
    c
  })
  f <- unclass_test(result)[c(if (isTRUE(info$moderate)) "F.moderated" else "F", "p.value",
                              "p.adjusted")]
  out <- do.call(cbind, c(cols, list(f)))
  rownames(out) <- rownames(result)
  out
}

#' Up, down or not significant: each feature in each contrast
#'
#' As limma's `decideTests(method = "separate")`: a feature is called up
#' (`1`) or down (`-1`) in a contrast when its p-value in that contrast,
#' adjusted over the features, is at most `p_max`, and not significant
#' (`0`) otherwise; `NA` where a feature has no p-value. For a run of
#' [resample_lm()] with several contrasts the p-values are each contrast's
#' own (see [contrast_tests()]); for a run with one contrast, or of
#' [resample_welch()], those of the result. `summary()` counts the calls
#' of each contrast, as limma's `summary(decideTests())` does.
#'
#' @param result A result of [resample_lm()], [resample_welch()] or
#'   [resample_oneway()] (an F has no direction: its calls are `1` or `0`).
#' @param p_max The largest adjusted p-value called significant.
#' @param adjust How the p-values are adjusted over the features: a method
#'   of [stats::p.adjust()], `"BH"` by default.
#' @param object,x A result of `decide_tests()`.
#' @param ... Unused.
#' @return An integer matrix of class `quillbrook_decisions`, features x
#'   contrasts, with the cut and the adjustment as attributes; `summary()`
#'   a table of the counts with rows `Down`, `NotSig` and `Up`.
#' @examples
#' set.seed(1)
#' samples <- data.frame(group = rep(c("A", "B", "C"), each = 4))
#' x <- matrix(rnorm(300 * 12), nrow = 300)
#' x[1:15, samples$group == "B"] <- x[1:15, samples$group == "B"] + 2
#' res <- resample_lm(x, ~ group, coef = 2:3, data = samples, nsim = 50)
#' summary(decide_tests(res))
#' @export
decide_tests <- function(result, p_max = 0.05, adjust = "BH") {
  info <- attr(result, "resample")
  if (!inherits(result, "quillbrook_test") || is.null(info)) {
    abort(c("{.arg result} must be a whole result of a quillbrook test.",
            x = "It is {.obj_type_friendly {result}}."), class = "argument")
  }
  if (!is.numeric(p_max) || length(p_max) != 1L || is.na(p_max) || p_max < 0 || p_max > 1) {
    abort("{.arg p_max} must be a single adjusted p-value between 0 and 1.", class = "argument")
  }
  if (!is.character(adjust) || length(adjust) != 1L || !adjust %in% stats::p.adjust.methods) {
    abort(c("{.arg adjust} must be a method of {.fn p.adjust}.",
            i = "One of {.val {stats::p.adjust.methods}}."), class = "argument")
  }
  parts <- if (!is.null(info$by_contrast)) lapply(info$by_contrast, `[[`, "columns")
           else stats::setNames(list(result), contrast_label(info))
  calls <- vapply(parts, function(cols) {
    p <- stats::p.adjust(cols$p.value, method = adjust)
    effect <- cols$estimate %||% cols$diff %||% rep(1, nrow(cols))
    as.integer(ifelse(p <= p_max, sign(effect), 0L))
  }, integer(nrow(result)))
  calls <- matrix(calls, nrow = nrow(result), dimnames = list(rownames(result), names(parts)))
  structure(calls, p_max = p_max, adjust = adjust, class = "quillbrook_decisions")
}

# The name of a result's one column of calls: its contrast, or for an F
# of the classes its statistic.
contrast_label <- function(info) {
  name <- colnames(info$contrasts)
  if (length(name) == 1L) name else info$statistic %||% "effect"
}

#' @rdname decide_tests
#' @export
summary.quillbrook_decisions <- function(object, ...) {
  counts <- apply(unclass(object), 2L, function(v) {
    c(Down = sum(v == -1L, na.rm = TRUE), NotSig = sum(v == 0L, na.rm = TRUE),
      Up = sum(v == 1L, na.rm = TRUE))
  })
  counts <- matrix(counts, nrow = 3L, dimnames = list(c("Down", "NotSig", "Up"), colnames(object)))
  as.table(counts)
}

#' @rdname decide_tests
#' @export
print.quillbrook_decisions <- function(x, ...) {
  cat(sprintf("Calls at adjusted p <= %s (%s), each contrast separately\n",
              format(attr(x, "p_max")), attr(x, "adjust")))
  print(summary(x))
  invisible(x)
}

# The record of a whole result of resample_lm(), checked.
check_lm_result <- function(result, several = FALSE, call = parent.frame()) {
  info <- attr(result, "resample")
  if (!inherits(result, "quillbrook_test") || is.null(info) || is.null(info$design)) {
    abort(c("{.arg result} must be a whole result of {.fn resample_lm}.",
            x = "It is {.obj_type_friendly {result}}{if (inherits(result, 'data.frame')) ' without the run\\'s record' else ''}."),
          class = "argument", call = call)
  }
  if (several && is.null(info$by_contrast)) {
    abort(c("{.arg result} tests one contrast: it is its own table.",
            i = "Several contrasts come from {.code coef} or {.code contrast} with more than one."),
          class = "argument", call = call)
  }
  info
}

contrast_index <- function(contrast, names, arg = "contrast", call = parent.frame()) {
  j <- if (is.character(contrast) && length(contrast) == 1L) match(contrast, names)
       else if (is.numeric(contrast) && length(contrast) == 1L && contrast == round(contrast)) {
         if (contrast >= 1 && contrast <= length(names)) as.integer(contrast) else NA_integer_
       } else NA_integer_
  if (is.na(j)) {
    abort(c("{.arg {arg}} must be the name or position of one contrast of the run.",
            i = "The run's contrasts: {.val {names}}."), class = "contrast", call = call)
  }
  j
}

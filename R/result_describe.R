# How print() and summary() name each null.
null_names <- c(residual = "residual draws with replacement",
                block = "residual blocks drawn without replacement",
                permutation = "standardised residuals permuted within classes",
                rotation = "one rotation of all features' residual space per replicate")

# A linear model's "permutation" null is the reduced model's residuals
# permuted, not the one-way test's within classes.
lm_null_names <- c(null_names[c("residual", "rotation")],
                   permutation = "the untested terms' residuals permuted within their strata (Freedman-Lane)")

describe_test <- function(info, x) {
  groups <- paste(sprintf("%s (%s)", quote_label(info$groups), fmt_count(info$sizes)),
                  collapse = ", ")
  paired <- isTRUE(info$paired)
  if (has_design(info)) return(describe_lm(info, x))
  title <- info$title %||% "Tests with a resampled null"
  missing <- sum(is.na(x$p.value))
  null_text <- null_names[[info$null]]
  why <- describe_reasons(info)
  if (paired) {
    groups <- sprintf("%s; %s pairs", groups, fmt_count(info$pairs))
    null_text <- sprintf("%s (model ~ subject + group)", null_text)
  }
  c(title,
    sprintf("Samples: %s", groups),
    describe_block(info),
    describe_weights(info),
    sprintf("Features: %s (%s%s without a p-value%s)", fmt_count(nrow(x)),
            if (n_partial(info) > 0) sprintf("%s tested on the values present; ",
                                             fmt_count(n_partial(info))) else "",
            fmt_count(missing), why),
    describe_prior_only(info),
    describe_data(info, x),
    sprintf("Null: %s, sampler \"%s\"; %s replicates of %s features, %s null statistics",
            null_text, info$sampler, fmt_count(info$nsim), fmt_count(info$pooled),
            fmt_count(info$n_null)),
    describe_dependence(info),
    describe_contrasts(info),
    describe_tail(info), describe_workers(info$workers), describe_prior(info),
    describe_run(info, width = Inf))
}

# Features tested on their values present: counted by the moderated
# tests' fit, or the classical tests' parts of their own sample sizes.
n_partial <- function(info) {
  info$n_partial %||% sum(vapply(info$partial, function(part) as.numeric(part$features), 1))
}

describe_lm <- function(info, x) {
  groups <- if (length(info$groups) > 1L) {
    sprintf("; variance groups %s", paste(sprintf("%s (%s)", quote_label(info$groups),
                                                  fmt_count(info$sizes)), collapse = ", "))
  } else ""
  # results that record where the groups came from say it on a line of its own
  from <- NULL
  if (!is.null(info$var_groups_from)) {
    from <- if (length(info$groups) > 1L) {
      sprintf("Variance groups: %s, from %s", sub("^; variance groups ", "", groups),
              info$var_groups_from)
    } else sprintf("Variance groups: %s", info$var_groups_from)
    groups <- ""
  }
  why <- describe_reasons(info)
  c(info$title %||% "Linear model tests with a resampled null",
    sprintf("Design: %s; %s samples, %s residual df%s", info$design, fmt_count(sum(info$sizes)),
            fmt_count(info$df_residual), groups),
    from,
    describe_block(info),
    describe_weights(info),
    sprintf("Features: %s (%s tested on the values present; %s without a p-value%s)",
            fmt_count(nrow(x)), fmt_count(info$n_partial), fmt_count(sum(is.na(x$p.value))), why),
    describe_prior_only(info),
    describe_data(info, x),
    sprintf("Null: %s, sampler \"%s\"; %s replicates of %s features, %s null statistics",
            lm_null_names[[info$null]], info$sampler, fmt_count(info$nsim), fmt_count(info$pooled),
            fmt_count(info$n_null)),
    describe_dependence(info),
    describe_contrasts(info),
    describe_tail(info), describe_workers(info$workers), describe_prior(info),
    describe_run(info, width = Inf))
}

# What produced the result, in one line of at most `width` characters: the
# versions and the call; nothing for results that do not record them. The
# line is named "run" so that wrap_lines() cuts it rather than wrapping it.
describe_run <- function(info, width = getOption("width")) {
  if (is.null(info$package_version)) return(character())
  line <- sprintf("Run: quillbrook %s, R %s: %s", info$package_version, info$r_version,
                  call_text(info$call))
  c(run = cut_line(line, width))
}

# A call on one line. A function or an argument given as a value (through
# do.call()) shows as its class: deparsing a data matrix would print all of
# it.
call_text <- function(call) {
  if (!is.call(call)) return("")
  shown <- lapply(as.list(call), function(a) {
    if (is.language(a) || (is.atomic(a) && length(a) <= 1L)) a
    else as.name(sprintf("<%s>", class(a)[[1L]]))
  })
  text <- paste(trimws(deparse(as.call(shown), width.cutoff = 500L)), collapse = " ")
  gsub("`(<[^`]*>)`", "\\1", text)
}

# Correlated samples: the blocks and their correlation, estimated or given.
describe_block <- function(info) {
  b <- info$block
  if (is.null(b)) return(character())
  how <- if (isTRUE(b$estimated)) {
    sprintf("consensus correlation %s (from %s features)", format(b$correlation, digits = 3),
            fmt_count(b$features))
  } else sprintf("correlation %s (given)", format(b$correlation, digits = 3))
  sprintf("Block: %s (%s blocks), %s", b$label, fmt_count(b$blocks), how)
}

# Precision weights of the samples: their range, and the samples whose
# weight 0 made their values missing.
describe_weights <- function(info) {
  w <- info$model$weights
  if (is.null(w)) return(character())
  pos <- w[w > 0]
  zero <- sum(w == 0)
  sprintf("Weights: precision weights %s, %s to %s%s",
          if (is.matrix(w)) "by observation" else "of the samples", format(min(pos), digits = 3),
          format(max(pos), digits = 3),
          if (zero) sprintf(" (%s of weight 0, taken as missing)", fmt_count(zero)) else "")
}

# Why features have no p-value, counted by reason: ": 3 an infinite value;
# ..." after the count of such features; "" when none is recorded.
describe_reasons <- function(info) {
  reasons <- table(info$reason)
  if (!length(reasons)) return("")
  paste0(": ", paste(sprintf("%s %s", fmt_count(as.vector(reasons)), names(reasons)), collapse = "; "))
}

# Features whose variance is the prior's alone (no residual df on their
# values present): why their classical statistic is NA.
describe_prior_only <- function(info) {
  n <- info$n_prior_only
  if (is.null(n) || n == 0L) return(character())
  stat <- sub("\\.moderated$", "", info$statistic)
  sprintf("%s feature%s without residual df: the prior's variance alone, no classical %s",
          fmt_count(n), if (n == 1L) "" else "s", stat)
}

# Where the values came from (which assay of a container) and the interval
# level, in one line; nothing for results that do not record them. The
# level only where there are intervals: an F test of several classes or
# contrasts has none.
describe_data <- function(info, x = NULL) {
  parts <- character()
  if (!is.null(info$assay)) {
    parts <- if (identical(info$assay, "exprs")) sprintf("exprs() of the %s", info$data_class)
             else sprintf("assay %s of the %s", if (is.character(info$assay))
                            quote_label(info$assay) else sprintf("%d", info$assay), info$data_class)
  } else if (!is.null(info$data_class)) {
    parts <- sprintf("a %s", info$data_class)
  }
  if (isTRUE(info$voom)) {
    norm <- switch(info$normalization %||% "none",
                   TMM = "TMM factors from edgeR::calcNormFactors()",
                   DGEList = "the DGEList's normalisation factors", "library sizes alone")
    parts <- sprintf("counts of %s, as log-CPM with weights from limma::voom() (%s)", parts, norm)
  }
  if (!is.null(info$level) && all(c("conf.low", "conf.high") %in% names(x))) {
    parts <- c(parts, sprintf("intervals at level %s", format(info$level)))
  }
  if (length(parts)) sprintf("Data: %s", paste(parts, collapse = "; ")) else character()
}

# The p-values past the resampling floor, in one line: how many features
# took theirs from the null's tail fit, and the fit; or why they kept the
# floor. Nothing where no feature came near the floor.
describe_tail <- function(info) {
  tail <- info$tail
  if (is.null(tail) || identical(tail$method, "none")) return(character())
  if (!is.null(tail$floor_features)) {
    return(sprintf("Tail: %s feature%s at the resampling floor kept it: %s",
                   fmt_count(tail$floor_features), if (tail$floor_features == 1L) "" else "s",
                   tail$reason))
  }
  if (tail$features == 0L) return(character())
  sprintf(paste("Tail: %s feature%s with fewer than %d null statistics beyond took p-values",
                "from the null's tail (%s exceedances over %s, shape %s, fit p = %s)"),
          fmt_count(tail$features), if (tail$features == 1L) "" else "s", tail_below,
          fmt_count(tail$exceedances), format(tail$threshold, digits = 3),
          format(tail$shape, digits = 2), format(tail$gof_p, digits = 2))
}

# The moderation's prior, in one line; nothing for the classical test.
describe_prior <- function(info) {
  prior <- info$prior
  if (!isTRUE(info$moderate) || is.null(prior)) return(character())
  ratio <- if (length(prior$ratio) > 1L) {
    sprintf("; variance ratios %s",
            paste(sprintf("%s %s", quote_label(names(prior$ratio)), format(prior$ratio, digits = 3)),
                  collapse = ", "))
  }
  var <- if (isTRUE(prior$trend) && length(prior$var) > 1L) {
    r <- range(prior$var, na.rm = TRUE)
    sprintf("by intensity trend, %s to %s", format(r[1L], digits = 3), format(r[2L], digits = 3))
  } else format(prior$var, digits = 3)
  auto <- if (!is.null(prior$trend_test)) {
    sprintf("Intensity trend %s: variances %s the means (trend test p = %s, on below %s)",
            if (isTRUE(prior$trend)) "on" else "off",
            if (isTRUE(prior$trend)) "follow" else "do not follow",
            format(prior$trend_test$p, digits = 2), format(trend_alpha))
  }
  c(sprintf("Moderated (%s): prior df %s, prior variance %s%s",
            info$statistic, format(prior$df, digits = 3), var,
            if (is.null(ratio)) "" else ratio),
    auto)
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

# The line print() gives a run that met its workers starting and drew for
# no longer than their start-up took: too short a run for them to pay off.
# (The start-up is set against all of the run's draws: set against the
# draws before the workers were up, a run whose workers started slowly but
# then drew most of it, and gained by them, was called too short.) NULL
# otherwise.
describe_workers <- function(w) {
  if (is.null(w) || !isTRUE(w$started) || (!is.na(w$startup) && w$startup < w$draws)) {
    return(NULL)
  }
  share <- sprintf("%.0f%%", 100 * w$session / max(1, w$replicates))
  what <- if (is.na(w$startup)) {
    sprintf("still going when the draws ended, after %.2f s of draws, %s of them drawn in this session",
            w$draws, share)
  } else {
    sprintf("%.2f s against %.2f s of draws, %.2f s of them before every worker was up, %s drawn in this session",
            w$startup, w$draws, w$waited, share)
  }
  sprintf("Workers: %s start-up %s: too short a run for workers to pay off (later runs find them started)",
          w$plan, what)
}

# A joint null's lines: BH's discoveries in null data with this data's
# dependence beside the observed count, and the false-discovery proportion
# of the observed list that allows for it.
describe_dependence <- function(info) {
  if (is.null(info$dependence)) return(character())
  text <- null_discovery_text(info$dependence)
  past <- info$fwer$features %||% 0L
  c(sprintf("Dependence: %s; %s", text[["null"]], text[["observed"]]),
    if (!is.na(text["fdp"])) sprintf("  %s", text[["fdp"]]),
    sprintf("Family-wise: p.fwer by step-down maxT over the replicates' maxima%s",
            if (past > 0) sprintf("; %s features past its floor from the maxima's tail",
                                  fmt_count(past)) else ""))
}

#' Print, summarise and plot per-feature tests with resampled nulls
#'
#' Methods for the results of [resample_welch()] and [resample_oneway()].
#' `print()` describes the test and its null and lists the top features by
#' p-value (ties, such as features sharing the smallest attainable p-value
#' `1 / (1 + M)`, by decreasing absolute statistic); `summary()` adds the number of features significant at several
#' false discovery rates; `plot()` draws the observed statistics against the
#' simulated null, the p-value histogram, or a quantile-quantile plot.
#'
#' @param x,object A result of [resample_welch()] or [resample_oneway()].
#' @param n Number of top features to show.
#' @param fdr False discovery rates at which `summary()` counts the features
#'   whose `p.adjusted` is at most that rate.
#' @param which Panels to draw: `1` histogram of the observed statistics with
#'   the density of the simulated null (for t, both signed); `2` histogram of
#'   the p-values, with the count expected when no feature has an effect;
#'   `3` quantiles of the observed statistics against those of the null.
#' @param ... Further arguments, passed to [print.data.frame()] by `print()`
#'   and ignored by the others.
#' @return `print()` returns `x` invisibly; `summary()` an object of class
#'   `summary.quillbrook_test` (a list with the test description `info`, the
#'   counts `significant` and the `top` table), which has a print method;
#'   `plot()` returns `x` invisibly.
#' @details The plots use the first null statistics of the run (at most
#'   100,000, in draw order), which is a sample of the null as good as any:
#'   replicates are independent.
#' @examples
#' set.seed(1)
#' x <- matrix(rnorm(300 * 8), nrow = 300)
#' x[1:10, 1:4] <- x[1:10, 1:4] + 3
#' res <- resample_welch(x, rep(c("a", "b"), each = 4), nsim = 20)
#' print(res, n = 5)
#' summary(res)
#' plot(res)
#' @name quillbrook_test
#' @importFrom graphics abline hist legend lines par plot.new rug title
#' @importFrom stats density ppoints quantile
NULL

#' @rdname quillbrook_test
#' @export
print.quillbrook_test <- function(x, n = 10, ...) {
  info <- attr(x, "resample")
  if (is.null(info)) return(NextMethod())
  top <- top_features(x, n)
  cat(describe_test(info, x), sep = "\n")
  cat("\n")
  if (nrow(top) > 0L) {
    cat(sprintf("Top %d feature%s by p-value:\n", nrow(top), if (nrow(top) == 1L) "" else "s"))
    print(format_top(top), ...)
    floor_note(x, info)
  }
  invisible(x)
}

#' @rdname quillbrook_test
#' @export
summary.quillbrook_test <- function(object, n = 10, fdr = c(0.01, 0.05, 0.1), ...) {
  info <- attr(object, "resample")
  if (is.null(info)) {
    return(summary(as.data.frame(unclass_test(object))))
  }
  if (!is.numeric(fdr) || length(fdr) == 0L || anyNA(fdr) || any(fdr < 0 | fdr > 1)) {
    abort("{.arg fdr} must hold false discovery rates between 0 and 1.")
  }
  significant <- vapply(fdr, function(a) sum(object$p.adjusted <= a, na.rm = TRUE), 1L)
  names(significant) <- format(fdr)
  structure(list(info = info, description = describe_test(info, object),
                 significant = significant, top = top_features(object, n),
                 floor = floor_text(object, info)),
            class = "summary.quillbrook_test")
}

#' @rdname quillbrook_test
#' @export
print.summary.quillbrook_test <- function(x, ...) {
  cat(x$description, sep = "\n")
  cat("\nFeatures significant at a false discovery rate (Benjamini-Hochberg) of\n")
  print(noquote(vapply(x$significant, format, "", big.mark = ",")))
  if (nrow(x$top) > 0L) {
    cat(sprintf("\nTop %d feature%s by p-value:\n", nrow(x$top), if (nrow(x$top) == 1L) "" else "s"))
    print(format_top(x$top))
    cat(x$floor, sep = "\n")
  }
  invisible(x)
}

#' @rdname quillbrook_test
#' @export
plot.quillbrook_test <- function(x, which = 1:2, ...) {
  info <- attr(x, "resample")
  if (is.null(info)) {
    abort("{.arg x} has lost the record of its simulated null; plot the full result of {.fn resample_welch} or {.fn resample_oneway}.")
  }
  if (!is.numeric(which) || length(which) == 0L || anyNA(which) || !all(which %in% 1:3)) {
    abort("{.arg which} must hold panel numbers from 1 to 3.")
  }
  name <- info$statistic
  obs <- x[[name]]
  obs <- obs[is.finite(obs)]
  null <- info$null_sample
  null <- null[is.finite(null)]
  if (length(which) > 1L) {
    old <- graphics::par(mfrow = c(1L, length(which)))
    on.exit(graphics::par(old))
  }
  for (w in which) {
    switch(w,
      plot_null_density(obs, null, name, info),
      plot_p_histogram(x$p.value),
      plot_null_qq(obs, null, name)
    )
  }
  invisible(x)
}

plot_null_density <- function(obs, null, name, info) {
  both <- c(obs, null)
  if (length(both) == 0L) {
    graphics::plot.new()
    graphics::title(main = "No finite statistics")
    return(invisible())
  }
  # F has a long right tail: cut its axis where nearly all of both lie and
  # mark the observed values beyond it at the edge.
  lim <- if (name == "F") c(0, stats::quantile(both, 0.995, names = FALSE))
         else range(stats::quantile(null, c(0.001, 0.999), names = FALSE), obs)
  breaks <- seq(lim[1L], lim[2L], length.out = 41L)
  shown <- obs[obs >= lim[1L] & obs <= lim[2L]]
  d <- if (length(null) > 1L) stats::density(null, from = lim[1L], to = lim[2L]) else NULL
  top <- max(if (length(shown)) graphics::hist(shown, breaks = breaks, plot = FALSE)$density,
             if (!is.null(d)) d$y, 0)
  graphics::hist(shown, breaks = breaks, freq = FALSE, col = "grey85", border = "grey60",
                 xlim = lim, ylim = c(0, top * 1.05), xlab = name,
                 main = sprintf("Observed %s and the simulated null", name))
  if (!is.null(d)) graphics::lines(d, col = "firebrick", lwd = 2)
  beyond <- sum(obs > lim[2L])
  if (beyond > 0L) graphics::rug(rep(lim[2L], beyond), col = "navy", lwd = 2)
  graphics::legend("topright", bty = "n",
                   legend = c("observed", sprintf("null (%s)", info$null),
                              if (beyond > 0L) sprintf("%d observed beyond the axis", beyond)),
                   fill = c("grey85", NA, if (beyond > 0L) NA),
                   border = c("grey60", NA, if (beyond > 0L) NA),
                   col = c(NA, "firebrick", if (beyond > 0L) "navy"),
                   lwd = c(NA, 2, if (beyond > 0L) 2))
}

plot_p_histogram <- function(p) {
  p <- p[!is.na(p)]
  graphics::hist(p, breaks = seq(0, 1, by = 0.05), col = "grey85", border = "grey60",
                 xlab = "p-value", main = "Histogram of p-values")
  graphics::abline(h = length(p) / 20, lty = 2, col = "firebrick")
}

plot_null_qq <- function(obs, null, name) {
  if (length(obs) == 0L || length(null) == 0L) {
    graphics::plot.new()
    graphics::title(main = "No finite statistics")
    return(invisible())
  }
  probs <- stats::ppoints(min(length(obs), 2000L))
  qo <- stats::quantile(obs, probs, names = FALSE)
  qn <- stats::quantile(null, probs, names = FALSE)
  graphics::plot(qn, qo, pch = 20, cex = 0.6, xlab = sprintf("null %s quantiles", name),
                 ylab = sprintf("observed %s quantiles", name),
                 main = sprintf("Q-Q plot of %s against the null", name))
  graphics::abline(0, 1, col = "firebrick", lty = 2)
}

describe_test <- function(info, x) {
  groups <- paste(sprintf("%s (%d)", info$groups, info$sizes), collapse = ", ")
  nulls <- c(residual = "residual draws with replacement",
             block = "residual blocks drawn without replacement",
             permutation = "standardised residuals permuted within classes")
  title <- if (info$test == "welch") {
    sprintf("Welch t tests with a resampled null: %s vs %s", info$groups[1L], info$groups[2L])
  } else {
    sprintf("One-way ANOVA F tests with a resampled null: %d classes", length(info$groups))
  }
  missing <- sum(is.na(x$p.value))
  c(title,
    sprintf("Samples: %s", groups),
    sprintf("Features: %s (%s without a p-value)", fmt_count(nrow(x)), fmt_count(missing)),
    sprintf("Null: %s, sampler \"%s\"; %s replicates of %s features, %s null statistics",
            nulls[[info$null]], info$sampler, fmt_count(info$nsim), fmt_count(info$pooled),
            fmt_count(info$n_null)))
}

# A p-value at 1 / (1 + M) means that no null statistic was as extreme:
# only a larger nsim can tell such features apart.
floor_text <- function(x, info) {
  at_floor <- sum(x$p.value <= 1 / (1 + info$n_null), na.rm = TRUE)
  if (at_floor < 2L) return(character())
  sprintf("%s features share the smallest attainable p-value 1/(1 + %s); raise nsim to rank them.",
          fmt_count(at_floor), fmt_count(info$n_null))
}

floor_note <- function(x, info) cat(floor_text(x, info), sep = "\n")

fmt_count <- function(n) format(n, big.mark = ",", scientific = FALSE, trim = TRUE)

top_features <- function(x, n, call = parent.frame()) {
  if (!is.numeric(n) || length(n) != 1L || is.na(n) || n < 0) {
    abort("{.arg n} must be a number of features to show, at least 0.", call = call)
  }
  df <- as.data.frame(unclass_test(x))
  ord <- order(df$p.value, -abs(df[[1L]]), na.last = NA)
  df[ord[seq_len(min(n, length(ord)))], , drop = FALSE]
}

format_top <- function(top) {
  out <- top
  for (col in setdiff(names(out), c("p.value", "p.adjusted"))) {
    out[[col]] <- signif(out[[col]], 4)
  }
  out$p.value <- format.pval(top$p.value, digits = 3)
  out$p.adjusted <- format.pval(top$p.adjusted, digits = 3)
  out
}

unclass_test <- function(x) {
  attr(x, "resample") <- NULL
  class(x) <- "data.frame"
  x
}

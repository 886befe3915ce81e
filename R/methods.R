#' Print, summarise and plot per-feature tests with resampled nulls
#'
#' Methods for the results of [resample_welch()] and [resample_oneway()].
#' `print()` describes the test and its null, names the package and R
#' versions and the call that produced the result (in one line, cut at 80
#' characters), and lists the top features by
#' p-value, ties (such as features sharing the smallest attainable p-value
#' `1 / (1 + M)`) by decreasing absolute statistic and then in row order,
#' which is `res[order(res$p.value, -abs(res$t.moderated)), ]` for a
#' moderated two-group result (`F.moderated`, `t` or `F` for the others:
#' the statistic that gave the p-values); `summary()` adds the
#' number of features significant at several false discovery rates, the
#' estimated proportion of features without an effect and, on request,
#' q-values; `plot()` draws the observed statistics against the simulated
#' null, the p-value histogram, a quantile-quantile plot or, for two groups,
#' a volcano plot.
#'
#' A subset of rows or columns of a result is a plain data frame (see
#' [`[.quillbrook_test`][extract.quillbrook_test]), printed as such; these
#' methods describe the whole run.
#'
#' @section The proportion of true nulls and q-values:
#' `summary()` estimates `pi0`, the proportion of features without an
#' effect, from the p-values by the method of Storey and Tibshirani (2003):
#' with the \pkg{qvalue} package installed, by [qvalue::pi0est()] with its
#' defaults (a smoother over a grid of `lambda`); otherwise by the estimate
#' at `lambda = 0.5`, `min(1, mean(p > 0.5) / 0.5)`. The print says which.
#' With `qvalues = TRUE` the top table gains the column `q.value`: Storey's
#' q-value, `pi0` times the Benjamini-Hochberg step-up adjustment, computed
#' by [qvalue::qvalue()] with that `pi0` when \pkg{qvalue} is installed and
#' directly otherwise (the two agree). When the estimate at `lambda = 0.5`
#' is 0 (no p-value above 0.5) the q-values take `pi0 = 1`, which makes them
#' the Benjamini-Hochberg adjusted p-values. With fewer than 20 features
#' with a p-value, `pi0` cannot be estimated (the share of p-values above
#' 0.5 is then too uncertain): it is `NA`, the print says why, and the
#' q-values take `pi0 = 1`. The statistic used is the one
#' that gave the p-values, recorded in the attribute `"resample"`.
#'
#' @section Plots:
#' Two panels are drawn side by side, three or four in a 2 x 2 grid; each
#' panel's legend sits in room left free above the bars and curves (or, in
#' the volcano plot, in a bottom corner without points), so that it hides
#' no data. Panel 1 is a histogram of all finite observed statistics, as a density,
#' with the density of the simulated null over it; F statistics are drawn on
#' a square-root scale (both the histogram and the null density, so the two
#' still compare), which keeps large observed F on the axis. Panel 2 is the
#' histogram of the p-values; the dashed line is the count expected in each
#' bar when no feature has an effect. Panel 3 plots the sorted observed
#' statistics against the quantiles of the null at the same probabilities
#' (`ppoints()`); with more than 2,000 features it thins the middle but
#' keeps the 200 most extreme at each end, so the extremes are drawn at
#' their observed values. Panel 4, for two-group results only, is a volcano
#' plot: `diff` against `-log10(p.value)`, the features with `p.adjusted` at
#' most `fdr` in red, and a dotted line at the smallest attainable p-value.
#' The `label` features first in the order of `print()` are named: the
#' names sit in rows above the points, in the order of their `diff`, each
#' joined to its point by a thin line, so that names of features sharing
#' a p-value do not overprint. A panel with nothing finite to draw says so.
#'
#' The plots use the first null statistics of the run (at most 100,000, in
#' draw order), which is a sample of the null as good as any: replicates
#' are independent.
#'
#' @param x,object A result of [resample_welch()] or [resample_oneway()].
#' @param n Number of top features to show.
#' @param fdr For `summary()`, the false discovery rates at which it counts
#'   the features whose `p.adjusted` is at most that rate; for `plot()`, the
#'   one rate at which the volcano plot marks discoveries.
#' @param qvalues `TRUE` adds the column `q.value` (Storey's q-values) to
#'   the top table of `summary()`.
#' @param which Panels to draw: `1` histogram of the observed statistics with
#'   the density of the simulated null (for t, both signed); `2` histogram of
#'   the p-values, with the count expected when no feature has an effect;
#'   `3` quantiles of the observed statistics against those of the null;
#'   `4` volcano plot (two-group results only).
#' @param label Number of features, those with the smallest p-values, that
#'   the volcano plot names by their row names.
#' @param ... For `print()`, further arguments passed to
#'   [print.data.frame()]. For `plot()`, only `main` (panel titles, one per
#'   panel drawn, recycled), `col` (one colour, for the null density, the
#'   expected count, the reference line and the discoveries; default
#'   `"firebrick"`) and `cex` (the size of points and names); any other
#'   argument is an error. Ignored by `summary()`.
#' @return `print()` returns `x` invisibly; `summary()` an object of class
#'   `summary.quillbrook_test` (a list with the test description `info`, the
#'   counts `significant`, the estimate `pi0` and the method behind it
#'   `pi0_method`, the method of the q-values `qvalue_method` (`NULL` unless
#'   asked for) and the `top` table), which has a print method; `plot()`
#'   returns `x` invisibly.
#' @references
#' Storey, J. D. and Tibshirani, R. (2003). Statistical significance for
#' genomewide studies. *Proceedings of the National Academy of Sciences*,
#' 100(16), 9440-9445.
#' @examples
#' set.seed(1)
#' x <- matrix(rnorm(300 * 12), nrow = 300,
#'             dimnames = list(sprintf("gene%03d", 1:300), NULL))
#' x[1:20, 1:6] <- x[1:20, 1:6] + 3       # 20 features with an effect
#' res <- resample_welch(x, rep(c("a", "b"), each = 6), nsim = 20)
#' print(res, n = 5)
#' summary(res, qvalues = TRUE)
#' plot(res)
#' plot(res, which = 4, fdr = 0.1)
#' @name quillbrook_test
#' @importFrom graphics abline axis box hist legend lines par plot.new plot.window points rect segments strheight strwidth text title
#' @importFrom stats density ppoints quantile
NULL

#' @rdname quillbrook_test
#' @export
print.quillbrook_test <- function(x, n = 10, ...) {
  info <- attr(x, "resample")
  if (!is_report(x, info)) {
    print(unclass_test(x), ...)
    return(invisible(x))
  }
  ord <- top_order(x, n, info$statistic)
  cat(describe_test(info, x), sep = "\n")
  cat("\n")
  if (length(ord) > 0L) {
    cat(top_heading(length(ord)))
    print(format_top(unclass_test(x)[ord, , drop = FALSE]), ...)
    floor_note(x, info)
  }
  invisible(x)
}

#' @rdname quillbrook_test
#' @export
summary.quillbrook_test <- function(object, n = 10, fdr = c(0.01, 0.05, 0.1),
                                    qvalues = FALSE, ...) {
  info <- attr(object, "resample")
  if (!is_report(object, info)) {
    return(summary(unclass_test(object)))
  }
  if (!is.numeric(fdr) || length(fdr) == 0L || anyNA(fdr) || any(fdr < 0 | fdr > 1)) {
    abort("{.arg fdr} must hold false discovery rates between 0 and 1.")
  }
  if (!is.logical(qvalues) || length(qvalues) != 1L || is.na(qvalues)) {
    abort("{.arg qvalues} must be {.code TRUE} or {.code FALSE}.")
  }
  ord <- top_order(object, n, info$statistic)
  significant <- vapply(fdr, function(a) sum(object$p.adjusted <= a, na.rm = TRUE), 1L)
  names(significant) <- format(fdr)
  pi0 <- estimate_pi0(object$p.value)
  top <- unclass_test(object)[ord, , drop = FALSE]
  q <- NULL
  if (qvalues) {
    q <- q_values(object$p.value, pi0)
    top$q.value <- q$q[ord]
  }
  structure(list(info = info, description = describe_test(info, object),
                 significant = significant, pi0 = pi0$pi0, pi0_method = pi0$method,
                 pi0_n = pi0$n,
                 qvalue_method = q$method, top = top,
                 floor = floor_text(object, info)),
            class = "summary.quillbrook_test")
}

#' @rdname quillbrook_test
#' @export
print.summary.quillbrook_test <- function(x, ...) {
  cat(x$description, sep = "\n")
  cat("\nFeatures significant at a false discovery rate (Benjamini-Hochberg) of\n")
  print(noquote(vapply(x$significant, fmt_count, "")))
  cat(pi0_text(x$pi0, x$pi0_method, x$pi0_n), sep = "\n")
  if (nrow(x$top) > 0L) {
    cat("\n", top_heading(nrow(x$top)), sep = "")
    print(format_top(x$top))
    if (!is.null(x$qvalue_method)) cat(qvalue_text(x$qvalue_method), sep = "\n")
    cat(x$floor, sep = "\n")
  }
  invisible(x)
}

#' @rdname quillbrook_test
#' @export
plot.quillbrook_test <- function(x, which = 1:2, fdr = 0.05, label = 10, ...) {
  info <- attr(x, "resample")
  if (!is_report(x, info)) {
    abort("{.arg x} has lost the record of its simulated null; plot the full result of {.fn resample_welch} or {.fn resample_oneway}.")
  }
  if (!is.numeric(which) || length(which) == 0L || anyNA(which) || !all(which %in% 1:4)) {
    abort("{.arg which} must hold panel numbers from 1 to 4.")
  }
  if (4 %in% which && !is_two_group(x, info)) {
    abort(c("The volcano plot ({.code which = 4}) needs a two-group result of {.fn resample_welch}.",
            x = "{.arg x} is a one-way analysis of variance of {length(info$groups)} classes, which has no difference of means."))
  }
  if (!is.numeric(fdr) || length(fdr) != 1L || is.na(fdr) || fdr < 0 || fdr > 1) {
    abort("{.arg fdr} must be one false discovery rate between 0 and 1.")
  }
  if (!is.numeric(label) || length(label) != 1L || is.na(label) || label < 0) {
    abort("{.arg label} must be a number of features to name, at least 0.")
  }
  style <- plot_style(list(...), length(which))
  name <- info$statistic
  obs <- x[[name]]
  obs <- obs[is.finite(obs)]
  null <- info$null_sample
  null <- null[is.finite(null)]
  if (length(which) > 1L) {
    # a grid: side by side, four panels in one row leave each too narrow
    # for its title and legend
    old <- graphics::par(mfrow = panel_grid(length(which)))
    on.exit(graphics::par(old))
  }
  for (i in seq_along(which)) {
    main <- style$main[[i]]
    switch(which[[i]],
      draw_null_density(density_panel(obs, null, name), name, info, main, style),
      draw_p_histogram(x$p.value, main, style),
      draw_null_qq(qq_panel(obs, null), name, main, style),
      draw_volcano(volcano_panel(x, fdr, label, name), fdr, info, main, style)
    )
  }
  invisible(x)
}

panel_grid <- function(n) if (n <= 2L) c(1L, n) else c(2L, 2L)

# The graphical arguments plot() takes: `main` (one title per panel,
# recycled; NULL keeps the panel's own), `col` (the colour that marks the
# null, the expected count and the discoveries) and `cex` (the size of
# points and names). Anything else is refused rather than dropped silently.
plot_style <- function(dots, panels, call = parent.frame()) {
  known <- c("main", "col", "cex")
  nm <- names(dots) %||% rep("", length(dots))
  bad <- !nm %in% known
  if (any(bad)) {
    shown <- ifelse(nzchar(nm[bad]), nm[bad], "(unnamed)")
    abort(c("{.fn plot} takes only {.arg main}, {.arg col} and {.arg cex} besides its own arguments.",
            x = "Unknown argument{?s}: {.val {shown}}."), call = call)
  }
  main <- dots$main
  if (!is.null(main) && (!(is.character(main) || is.expression(main)) || length(main) == 0L)) {
    abort("{.arg main} must be a character vector of panel titles.", call = call)
  }
  col <- dots$col %||% "firebrick"
  if (length(col) != 1L || is.na(col) ||
      inherits(try(grDevices::col2rgb(col), silent = TRUE), "try-error")) {
    abort("{.arg col} must be one colour.", call = call)
  }
  cex <- dots$cex %||% 1
  if (!is.numeric(cex) || length(cex) != 1L || !is.finite(cex) || cex <= 0) {
    abort("{.arg cex} must be one positive number.", call = call)
  }
  titles <- if (is.null(main)) vector("list", panels) else
    lapply(rep_len(seq_along(main), panels), function(i) main[[i]])
  list(main = titles, col = col, cex = cex)
}

# ---- panels: the numbers drawn, computed apart from the drawing ----

empty_panel <- function(main, message) {
  graphics::plot.new()
  graphics::title(main = main)
  graphics::text(0.5, 0.5, message)
  invisible()
}

# The upper end of a y axis from 0 that leaves room above `top` for `lines`
# lines of text (a legend, or rows of names) at `cex`, in the current plot
# region: the text then never covers a bar, a curve or a point.
headroom <- function(top, lines, cex = 1) {
  need <- lines * graphics::par("csi") * cex * 1.25 + 0.1
  frac <- min(0.6, need / graphics::par("pin")[2L])
  top / (1 - frac)
}

# F has a long right tail: on a square-root axis the largest observed F stay
# on the plot without squeezing the bulk. The null is transformed the same
# way, so its density compares with the histogram's.
density_panel <- function(obs, null, name) {
  if (length(obs) == 0L) return(NULL)
  sqrt_scale <- startsWith(name, "F")   # F and its moderated form
  tr <- if (sqrt_scale) function(v) sqrt(pmax(v, 0)) else identity
  to <- tr(obs)
  tn <- tr(null)
  tails <- if (length(tn)) stats::quantile(tn, c(0.001, 0.999), names = FALSE)
  lim <- range(to, tails, if (sqrt_scale) 0)
  if (diff(lim) == 0) lim <- lim + c(-0.5, 0.5)
  if (sqrt_scale) lim[1L] <- max(lim[1L], 0)
  breaks <- seq(lim[1L], lim[2L], length.out = 41L)
  h <- graphics::hist(to, breaks = breaks, plot = FALSE)
  d <- if (length(tn) > 1L) stats::density(tn, from = lim[1L], to = lim[2L]) else NULL
  list(obs = to, lim = lim, hist = h, null = d, sqrt_scale = sqrt_scale)
}

draw_null_density <- function(panel, name, info, main = NULL, style = plot_style(list(), 1L)) {
  main <- main %||% "Observed and null statistics"
  if (is.null(panel)) return(empty_panel(main, sprintf("No finite %s statistics to show", name)))
  top <- max(panel$hist$density, if (!is.null(panel$null)) panel$null$y, 0)
  legend_cex <- 0.85
  graphics::plot(panel$hist, freq = FALSE, col = "grey85", border = "grey60",
                 xlim = panel$lim, ylim = c(0, headroom(top * 1.02, 2, legend_cex)), main = main,
                 xlab = if (panel$sqrt_scale) sprintf("%s (square-root scale)", name) else name,
                 ylab = if (panel$sqrt_scale) sprintf("density of sqrt(%s)", name) else "density",
                 xaxt = if (panel$sqrt_scale) "n" else "s")
  if (panel$sqrt_scale) {
    at <- pretty(panel$lim)
    at <- at[at >= 0]
    graphics::axis(1, at = at, labels = format(at^2, big.mark = ",", trim = TRUE))
  }
  if (!is.null(panel$null)) graphics::lines(panel$null, col = style$col, lwd = 2)
  null_label <- if (is.null(panel$null)) "no finite null statistics" else sprintf("null (%s)", info$null)
  graphics::legend("topright", bty = "n", cex = legend_cex,
                   legend = c(sprintf("observed (%s)", fmt_count(length(panel$obs))), null_label),
                   fill = c("grey85", NA), border = c("grey60", NA),
                   col = c(NA, style$col), lwd = c(NA, 2))
}

draw_p_histogram <- function(p, main = NULL, style = plot_style(list(), 1L)) {
  main <- main %||% "p-values"
  p <- p[!is.na(p)]
  if (length(p) == 0L) return(empty_panel(main, "No p-values to show"))
  h <- graphics::hist(p, breaks = seq(0, 1, by = 0.05), plot = FALSE)
  legend_cex <- 0.85
  graphics::plot(h, col = "grey85", border = "grey60", xlab = "p-value", ylab = "features",
                 main = main, ylim = c(0, headroom(max(h$counts, length(p) / 20) * 1.02, 1, legend_cex)))
  graphics::abline(h = length(p) / 20, lty = 2, col = style$col)
  graphics::legend("topright", bty = "n", cex = legend_cex, legend = "expected with no effect",
                   lty = 2, col = style$col)
}

# The sorted observed statistics themselves against the null quantiles at
# the same probabilities. Many features are thinned in the middle only, so
# the extremes keep their observed values.
qq_panel <- function(obs, null, max_points = 2000L, tail = 200L) {
  if (length(obs) == 0L || length(null) == 0L) return(NULL)
  n <- length(obs)
  keep <- if (n <= max_points) seq_len(n) else
    sort(unique(c(seq_len(tail), round(seq(tail + 1, n - tail, length.out = max_points - 2L * tail)),
                  seq.int(n - tail + 1L, n))))
  probs <- stats::ppoints(n)[keep]
  list(null = stats::quantile(null, probs, names = FALSE), obs = sort(obs)[keep])
}

draw_null_qq <- function(panel, name, main = NULL, style = plot_style(list(), 1L)) {
  main <- main %||% "Q-Q against the null"
  if (is.null(panel)) return(empty_panel(main, sprintf("No finite %s statistics to show", name)))
  graphics::plot(panel$null, panel$obs, pch = 20, cex = 0.6 * style$cex,
                 xlab = sprintf("null %s quantiles", name),
                 ylab = sprintf("observed %s", name), main = main)
  graphics::abline(0, 1, col = style$col, lty = 2)
}

volcano_panel <- function(x, fdr, label, stat) {
  logp <- -log10(x$p.value)
  effect <- if ("diff" %in% names(x)) x$diff else x$estimate
  ok <- is.finite(effect) & is.finite(logp)
  ord <- order(x$p.value, -abs(x[[stat]]), seq_len(nrow(x)), na.last = NA)
  named <- seq_len(nrow(x)) %in% ord[seq_len(min(label, length(ord)))]
  data.frame(name = rownames(x), diff = effect, logp = logp,
             discovery = !is.na(x$p.adjusted) & x$p.adjusted <= fdr,
             label = named, stringsAsFactors = FALSE)[ok, , drop = FALSE]
}

draw_volcano <- function(panel, fdr, info, main = NULL, style = plot_style(list(), 1L)) {
  main <- main %||% "Volcano plot"
  if (nrow(panel) == 0L) return(empty_panel(main, "No feature has a difference and a p-value"))
  col <- ifelse(panel$discovery, style$col, "grey60")
  legend_text <- c(sprintf("discoveries at FDR %s%% (%s)", format(100 * fdr),
                           fmt_count(sum(panel$discovery))),
                   "smallest attainable p-value")
  legend_args <- list(bty = "n", cex = 0.8, legend = legend_text, pch = c(20, NA),
                      lty = c(NA, 3), col = c(style$col, "grey40"))
  label_cex <- 0.7 * style$cex
  named <- panel[panel$label, , drop = FALSE]
  top <- max(panel$logp, 1)
  xlim <- range(panel$diff)
  if (diff(xlim) == 0) xlim <- xlim + c(-1, 1)
  graphics::plot.new()
  graphics::plot.window(xlim, c(0, top))
  # The names go in rows above the points (sized in inches, so that they fit
  # at any device size) and the legend in a bottom corner free of points,
  # or else in a band below them.
  rows <- spread_labels(named$diff, named$name, label_cex)
  row_in <- graphics::par("csi") * label_cex * 1.3
  above <- if (nrow(named)) max(rows$row) * row_in + 0.1 else 0.1
  pin <- graphics::par("pin")[2L]
  ylim_for <- function(below) {
    span <- top / max(0.3, 1 - (above + below) / pin)   # user units of the whole axis
    c(-span * below / pin, top + span * above / pin)
  }
  ylim <- ylim_for(0.02)
  graphics::plot.window(xlim, ylim, yaxs = "i")
  corner <- free_corner(panel$diff, panel$logp, legend_args)
  if (is.null(corner)) {
    box <- do.call(graphics::legend, c(list("bottomleft", plot = FALSE), legend_args))$rect
    ylim <- ylim_for(box$h / diff(ylim) * pin + 0.05)
    graphics::plot.window(xlim, ylim, yaxs = "i")
    corner <- "bottomleft"
  }
  span <- diff(ylim)
  graphics::box()
  graphics::axis(1)
  graphics::axis(2, at = pretty(c(0, top)))
  xlab <- if (identical(info$test, "lm")) sprintf("estimate of %s", colnames(info$contrasts))
          else sprintf("diff (%s minus %s)", quote_label(info$groups[1L]), quote_label(info$groups[2L]))
  graphics::title(main = main, xlab = xlab, ylab = "-log10(p-value)")
  graphics::abline(h = -log10(1 / (1 + info$n_null)), lty = 3, col = "grey40")
  graphics::points(panel$diff, panel$logp, pch = 20, col = col, cex = style$cex)
  if (nrow(named) > 0L) {
    step <- row_in * span / pin
    y <- top + step * (rows$row - 0.5) + 0.05 * span / pin
    h <- step * 0.4
    graphics::segments(named$diff, named$logp, rows$x, y - h, col = "grey50", lwd = 0.7)
    graphics::rect(rows$x - rows$w / 2, y - h, rows$x + rows$w / 2, y + h,
                   col = "white", border = NA)
    graphics::text(rows$x, y, named$name, cex = label_cex)
  }
  do.call(graphics::legend, c(list(corner), legend_args))
}

# A bottom corner whose legend would cover no point, or NULL.
free_corner <- function(x, y, legend_args) {
  rx <- graphics::strwidth("o")
  ry <- graphics::strheight("o")
  for (corner in c("bottomleft", "bottomright")) {
    b <- do.call(graphics::legend, c(list(corner, plot = FALSE), legend_args))$rect
    inside <- x >= b$left - rx & x <= b$left + b$w + rx & y >= b$top - b$h - ry & y <= b$top + ry
    if (!any(inside)) return(corner)
  }
  NULL
}

# Where the names of the volcano plot go: rows above the points, each name
# as near the x of its point as the names beside it allow. Names are
# dealt to the rows in order of x, one row after another, so neighbours
# sit in different rows; within a row they are pushed apart to a small gap
# and kept inside the plot. The fewest rows (at most four) in which no name
# moves more than twice its width win. Needs the plot's x scale set.
spread_labels <- function(x, names, cex) {
  n <- length(x)
  if (n == 0L) return(list(x = numeric(), row = integer(), w = numeric()))
  w <- graphics::strwidth(names, cex = cex) * 1.1
  usr <- graphics::par("usr")[1:2]
  o <- order(x)
  best <- NULL
  for (rows in seq_len(min(4L, n))) {
    row <- integer(n)
    row[o] <- (seq_len(n) - 1L) %% rows + 1L
    at <- x
    for (r in seq_len(rows)) {
      i <- o[row[o] == r]
      at[i] <- pack_row(x[i], w[i], usr)
    }
    best <- list(x = at, row = rows + 1L - row, w = w)
    inside <- at - w / 2 >= usr[1L] - 1e-9 & at + w / 2 <= usr[2L] + 1e-9
    if (all(abs(at - x) <= 2 * w & inside)) break
  }
  best
}

# Centres for names of widths `w` wanted at `x` (sorted), pushed apart so
# that they do not overlap and kept inside `lim` where they fit.
pack_row <- function(x, w, lim) {
  n <- length(x)
  at <- pmin(pmax(x, lim[1L] + w / 2), lim[2L] - w / 2)
  for (i in seq_len(n)[-1L]) at[i] <- max(at[i], at[i - 1L] + (w[i - 1L] + w[i]) / 2)
  if (n && at[n] + w[n] / 2 > lim[2L]) {
    at[n] <- lim[2L] - w[n] / 2
    for (i in rev(seq_len(n - 1L))) at[i] <- min(at[i], at[i + 1L] - (w[i] + w[i + 1L]) / 2)
  }
  at
}

# ---- pi0 and q-values (Storey and Tibshirani 2003) ----

has_qvalue <- function() requireNamespace("qvalue", quietly = TRUE)

# The estimate at lambda = 0.5, when qvalue is not at hand.
storey_pi0 <- function(p) min(1, mean(p > 0.5) / 0.5)

# Fewer p-values than this say too little about the share above 0.5 (its
# standard error would exceed 0.1, that of pi0 0.2): no estimate.
pi0_min_features <- 20L

estimate_pi0 <- function(p, use_qvalue = has_qvalue()) {
  p <- p[!is.na(p)]
  if (length(p) == 0L) return(list(pi0 = NA_real_, method = "none"))
  if (length(p) < pi0_min_features) return(list(pi0 = NA_real_, method = "few", n = length(p)))
  if (use_qvalue) {
    # pi0est() stops when its smoother gives pi0 <= 0 or too few p-values.
    est <- tryCatch(qvalue::pi0est(p)$pi0, error = function(e) NULL)
    if (!is.null(est)) return(list(pi0 = est, method = "qvalue"))
  }
  list(pi0 = storey_pi0(p), method = "lambda")
}

q_values <- function(p, pi0, use_qvalue = has_qvalue()) {
  q <- rep(NA_real_, length(p))
  has <- !is.na(p)
  if (!any(has)) return(list(q = q, method = "none"))
  value <- pi0$pi0
  if (is.na(value) || value <= 0) {
    q[has] <- stats::p.adjust(p[has], method = "BH")
    return(list(q = q, method = if (is.na(value)) "bh_few" else "bh"))
  }
  if (use_qvalue) {
    q[has] <- qvalue::qvalue(p[has], pi0 = value)$qvalues
    return(list(q = q, method = "qvalue"))
  }
  q[has] <- value * stats::p.adjust(p[has], method = "BH")
  list(q = q, method = "storey")
}

pi0_text <- function(pi0, method, n = NULL) {
  if (identical(method, "none")) {
    return("\nEstimated proportion of true nulls (pi0): none, no feature has a p-value.")
  }
  if (identical(method, "few")) {
    return(sprintf(paste0("\nEstimated proportion of true nulls (pi0): NA, it cannot be estimated ",
                          "from fewer than %d features with a p-value (here %s)."),
                   pi0_min_features, fmt_count(n)))
  }
  how <- switch(method,
    qvalue = "qvalue::pi0est()",
    lambda = "Storey's estimate at lambda = 0.5")
  c(sprintf("\nEstimated proportion of true nulls (pi0): %s", format(round(pi0, 3), nsmall = 3)),
    sprintf("  (%s; Storey and Tibshirani 2003)", how))
}

qvalue_text <- function(method) {
  switch(method,
    qvalue = "q.value: Storey's q-values by qvalue::qvalue() with that pi0.",
    storey = "q.value: Storey's q-values, pi0 times the Benjamini-Hochberg step-up adjustment.",
    bh = "q.value: Benjamini-Hochberg adjusted p-values (pi0 taken as 1: no p-value above 0.5).",
    bh_few = "q.value: Benjamini-Hochberg adjusted p-values (pi0 taken as 1: too few features to estimate it).",
    none = "q.value: none, no feature has a p-value.")
}

# ---- text ----

quote_label <- function(x) encodeString(as.character(x), quote = "\"")

describe_test <- function(info, x) {
  groups <- paste(sprintf("%s (%s)", quote_label(info$groups), fmt_count(info$sizes)),
                  collapse = ", ")
  nulls <- c(residual = "residual draws with replacement",
             block = "residual blocks drawn without replacement",
             permutation = "standardised residuals permuted within classes")
  paired <- isTRUE(info$paired)
  if (info$test == "lm") return(describe_lm(info, x))
  title <- if (info$test == "welch") {
    sprintf("%s t tests with a resampled null: %s vs %s%s", if (paired) "Paired" else "Welch",
            quote_label(info$groups[1L]), quote_label(info$groups[2L]),
            if (paired) " (paired)" else "")
  } else {
    sprintf("One-way ANOVA F tests with a resampled null: %d classes", length(info$groups))
  }
  missing <- sum(is.na(x$p.value))
  null_text <- nulls[[info$null]]
  why <- describe_reasons(info)
  if (paired) {
    groups <- sprintf("%s; %s pairs", groups, fmt_count(info$pairs))
    null_text <- "residual draws with replacement (model ~ subject + group)"
  }
  c(title,
    sprintf("Samples: %s", groups),
    sprintf("Features: %s (%s without a p-value%s)", fmt_count(nrow(x)), fmt_count(missing), why),
    describe_prior_only(info),
    describe_data(info),
    sprintf("Null: %s, sampler \"%s\"; %s replicates of %s features, %s null statistics",
            null_text, info$sampler, fmt_count(info$nsim), fmt_count(info$pooled),
            fmt_count(info$n_null)),
    describe_prior(info), describe_run(info))
}

describe_lm <- function(info, x) {
  tested <- colnames(info$contrasts)
  what <- if (length(tested) == 1L) sprintf("%s of %s", info$statistic, tested)
          else sprintf("%s of %d contrasts (%s)", info$statistic, length(tested),
                       paste(tested, collapse = ", "))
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
  c(sprintf("Linear model tests with a resampled null: %s", what),
    sprintf("Design: %s; %s samples, %s residual df%s", info$design, fmt_count(sum(info$sizes)),
            fmt_count(info$df_residual), groups),
    from,
    sprintf("Features: %s (%s tested on the values present; %s without a p-value%s)",
            fmt_count(nrow(x)), fmt_count(info$n_partial), fmt_count(sum(is.na(x$p.value))), why),
    describe_prior_only(info),
    describe_data(info),
    sprintf("Null: residual draws with replacement, sampler \"%s\"; %s replicates of %s features, %s null statistics",
            info$sampler, fmt_count(info$nsim), fmt_count(info$pooled), fmt_count(info$n_null)),
    describe_prior(info), describe_run(info))
}

# What produced the result, in one line of at most `width` characters: the
# versions and the call; nothing for results that do not record them.
describe_run <- function(info, width = 80L) {
  if (is.null(info$package_version)) return(character())
  line <- sprintf("Run: quillbrook %s, R %s: %s", info$package_version, info$r_version,
                  call_text(info$call))
  if (nchar(line, "width") > width) line <- paste0(strtrim(line, width - 3L), "...")
  line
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
# level, in one line; nothing for results that do not record them.
describe_data <- function(info) {
  parts <- character()
  if (!is.null(info$assay)) {
    parts <- if (identical(info$assay, "exprs")) sprintf("exprs() of the %s", info$data_class)
             else sprintf("assay %s of the %s", if (is.character(info$assay))
                            quote_label(info$assay) else sprintf("%d", info$assay), info$data_class)
  } else if (!is.null(info$data_class)) {
    parts <- sprintf("a %s", info$data_class)
  }
  if (!is.null(info$level)) {
    parts <- c(parts, sprintf("intervals at level %s", format(info$level)))
  }
  if (length(parts)) sprintf("Data: %s", paste(parts, collapse = "; ")) else character()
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

top_heading <- function(n) {
  sprintf("Top %s feature%s by p-value:\n", fmt_count(n), if (n == 1L) "" else "s")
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

# ---- helpers ----

# A full result: its record of the run and the columns the report reads.
is_report <- function(x, info) {
  !is.null(info) && all(c(info$statistic, "p.value", "p.adjusted") %in% names(x))
}

# A result with one effect per feature (a difference or one contrast's
# estimate), which the volcano plot needs.
is_two_group <- function(x, info) {
  !identical(info$test, "oneway") && any(c("diff", "estimate") %in% names(x))
}

# Rows of the top features: by p-value, ties by the size of the statistic
# that gave the p-value.
top_order <- function(x, n, stat, call = parent.frame()) {
  if (!is.numeric(n) || length(n) != 1L || is.na(n) || n < 0) {
    abort("{.arg n} must be a number of features to show, at least 0.", call = call)
  }
  ord <- order(x$p.value, -abs(x[[stat]]), seq_len(nrow(x)), na.last = NA)
  ord[seq_len(min(n, length(ord)))]
}

format_top <- function(top) {
  out <- top
  pcols <- intersect(names(out), c("p.value", "p.adjusted", "q.value"))
  for (col in setdiff(names(out), pcols)) {
    if (is.numeric(out[[col]])) out[[col]] <- signif(out[[col]], 4)
  }
  for (col in pcols) out[[col]] <- format.pval(top[[col]], digits = 3)
  out
}

unclass_test <- function(x) {
  attr(x, "resample") <- NULL
  class(x) <- "data.frame"
  x
}

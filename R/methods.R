#' Print, summarise and plot per-feature tests with resampled nulls
#'
#' Methods for the results of [resample_welch()], [resample_oneway()] and
#' [resample_lm()].
#' `print()` describes the test and its null, names the package and R
#' versions and the call that produced the result (in one line, cut at the
#' console width), and lists the top features by
#' p-value, ties (such as features sharing the smallest attainable p-value
#' `1 / (1 + M)`) by decreasing absolute statistic and then in row order,
#' which is `res[order(res$p.value, -abs(res$t.moderated)), ]` for a
#' moderated two-group result (`F.moderated`, `t` or `F` for the others:
#' the statistic that gave the p-values); `summary()` adds the
#' number of features significant at several false discovery rates, the
#' estimated proportion of features without an effect and, on request,
#' q-values; `plot()` draws the observed statistics against the simulated
#' null, the p-value histogram, a quantile-quantile plot or, for two groups
#' or one contrast, a volcano plot.
#'
#' Printed text fits the console (`getOption("width")`): long lines wrap at
#' word boundaries, and a top table too wide for it leaves out, in turn,
#' spreads (`sp`, `rmse`), the classical statistic beside the moderated
#' one, the interval, the estimates of several contrasts, `q.value` and
#' last the columns added to the result (such as an annotation, the last
#' added first), and names them in a line below; the effect, the statistic
#' that gave the p-values, `p.value` and `p.adjusted` stay. [top_table()]
#' gives every column. Each p-value column
#' (`p.value`, `p.adjusted`, `q.value`) is printed in one format: in
#' scientific notation with 3 significant digits when any value in it is
#' below 1e-4, otherwise fixed.
#'
#' Rows taken from a result keep its record (see
#' [`[.quillbrook_test`][extract.quillbrook_test]): `print()` lists them as
#' rows of their run, and `summary()` and `plot()`, which describe the whole
#' run, refuse them.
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
#' Two panels are drawn side by side (one above the other on a tall
#' device), four in a 2 x 2 grid, and three as two side by side over one
#' as wide as both (in a row on a wide device, in a column on a tall one),
#' so that no cell stays empty. Text grows with the device: past R's
#' default of 480 pixels at 72 dpi (6.7 inches) in proportion to its
#' shorter side. Every title, axis title, legend and name is measured on
#' the open device when it is drawn, with its own fonts, and shrunk (and a
#' title then shortened with "...") until it fits its panel; the panels'
#' titles share one size, and so do their axis titles, the largest at which
#' all fit. Each
#' histogram's legend sits in the top corner that needs the least room
#' above the bars and curves beneath it, which the y axis leaves free, so
#' that it hides no data; a legend with no room at all is left out. Panel 1
#' is a histogram of all finite observed statistics, as a density,
#' with the density of the simulated null over it; F statistics are drawn on
#' a square-root scale (both the histogram and the null density, so the two
#' still compare), which keeps large observed F on the axis. Panel 2 is the
#' histogram of the p-values; the dashed line is the count expected in each
#' bar when no feature has an effect. Panel 3 plots the sorted observed
#' statistics against the quantiles of the null at the same probabilities
#' (`ppoints()`); with more than 2,000 features it thins the middle but
#' keeps the 200 most extreme at each end, so the extremes are drawn at
#' their observed values; dotted lines, marked "tail fit beyond", show
#' where the null's tail was fitted, past which features took p-values from
#' the fit. Panel 4 is a volcano plot, for results with one
#' effect per feature (a difference of two groups, or the estimate of the
#' one coefficient or contrast that [resample_lm()] tested): the effect
#' against `-log10(p.value)`, the features with `p.adjusted` at most `fdr`
#' in red and, when the points come near it, a dotted line at the smallest
#' attainable p-value. The features that `label` picks are named: the
#' names sit in rows above the points, each as near its point as the others
#' allow, joined to it by a thin line that passes behind no other name,
#' inside the plot and apart, so that names of features sharing a p-value
#' do not overprint. The rows take at most a quarter of the panel (two
#' fifths when the legend shares the top, half for one row of a short
#' panel): names that do not fit are drawn smaller, down to about six
#' points, and then left out, the lowest ranked first.
#' The legend names only what is drawn and sits in a bottom corner without
#' points, or else at the top, beside or above the names. A panel with
#' nothing finite to draw says so.
#'
#' The plots use the first null statistics of the run (at most 100,000, in
#' draw order), which is a sample of the null as good as any: replicates
#' are independent.
#'
#' @param x,object A result of [resample_welch()], [resample_oneway()] or
#'   [resample_lm()].
#' @param n Number of top features to show (for `print()` of a summary, at
#'   most the number it holds; all of them by default).
#' @param fdr For `summary()`, the false discovery rates at which it counts
#'   the features whose `p.adjusted` is at most that rate; for `plot()`, the
#'   one rate at which the volcano plot marks discoveries.
#' @param qvalues `TRUE` adds the column `q.value` (Storey's q-values) to
#'   the top table of `summary()`.
#' @param which Panels to draw: `1` histogram of the observed statistics with
#'   the density of the simulated null (for t, both signed); `2` histogram of
#'   the p-values, with the count expected when no feature has an effect;
#'   `3` quantiles of the observed statistics against those of the null,
#'   with dotted lines at the threshold beyond which the null's tail was
#'   fitted, where features took p-values from it (see `tail` in
#'   [resample_welch()]); `4` volcano plot (results with one effect per feature: two groups, or
#'   one coefficient or contrast of [resample_lm()]). For a result without
#'   one (an F test), the volcano plot is left out of several panels, with
#'   a message that says why, and asked alone is an error.
#' @param label Which features the volcano plot names, by their row names:
#'   a number of features, those with the smallest p-values, or the names
#'   of the features themselves (ranked in the order given, when not all
#'   fit; a message names those left out). Left at its default it names at most ten, of the discoveries
#'   only, so a plot without discoveries names none; a number given names
#'   that many top features whether or not they are discoveries.
#' @param ... For `print()`, further arguments passed to
#'   [print.data.frame()]. For `plot()`, only `main` (panel titles, one per
#'   panel drawn, recycled), `col` (one colour, for the null density, the
#'   expected count, the reference line and the discoveries; default
#'   `"firebrick"`) and `cex` (the size of points and names, which are
#'   drawn smaller where they would not fit); any other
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
  if (is_part(x, info)) return(print_part(x, info, if (!missing(n)) n, ...))
  if (!is_report(x, info)) {
    print(unclass_test(x), ...)
    return(invisible(x))
  }
  ord <- top_order(x, n, info$statistic)
  width <- getOption("width")
  cat(wrap_lines(describe_test(info, x), width), sep = "\n")
  cat("\n")
  if (length(ord) > 0L) {
    cat(top_heading(length(ord)))
    print_top(unclass_test(x)[ord, , drop = FALSE], info, width, ...)
    floor <- floor_text(x, info)
    if (length(floor)) cat(wrap_lines(floor, width), sep = "\n")
  }
  invisible(x)
}

#' @rdname quillbrook_test
#' @export
summary.quillbrook_test <- function(object, n = 10, fdr = c(0.01, 0.05, 0.1),
                                    qvalues = FALSE, ...) {
  info <- attr(object, "resample")
  if (is_part(object, info)) abort_part("summary", "object", object, info)
  if (!is_report(object, info)) {
    return(summary(unclass_test(object)))
  }
  if (!is.numeric(fdr) || length(fdr) == 0L || anyNA(fdr) || any(fdr < 0 | fdr > 1)) {
    abort("{.arg fdr} must hold false discovery rates between 0 and 1.", class = "print")
  }
  if (!is.logical(qvalues) || length(qvalues) != 1L || is.na(qvalues)) {
    abort("{.arg qvalues} must be {.code TRUE} or {.code FALSE}.", class = "print")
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
print.summary.quillbrook_test <- function(x, n = nrow(x$top), ...) {
  if (!is.numeric(n) || length(n) != 1L || is.na(n) || n < 0) {
    abort("{.arg n} must be a number of features to show, at least 0.", class = "print")
  }
  width <- getOption("width")
  top <- x$top[seq_len(min(n, nrow(x$top))), , drop = FALSE]
  cat(wrap_lines(x$description, width), sep = "\n")
  cat("\n")
  cat(wrap_lines("Features significant at a false discovery rate (Benjamini-Hochberg) of", width),
      sep = "\n")
  print(noquote(vapply(x$significant, fmt_count, "")))
  cat("\n")
  cat(wrap_lines(pi0_text(x$pi0, x$pi0_method, x$pi0_n), width), sep = "\n")
  if (nrow(top) > 0L) {
    cat("\n", top_heading(nrow(top)), sep = "")
    print_top(top, x$info, width, ...)
    if (!is.null(x$qvalue_method)) cat(wrap_lines(qvalue_text(x$qvalue_method), width), sep = "\n")
    cat(wrap_lines(x$floor, width), sep = "\n")
  }
  invisible(x)
}

#' @rdname quillbrook_test
#' @export
plot.quillbrook_test <- function(x, which = 1:2, fdr = 0.05, label = 10, ...) {
  info <- attr(x, "resample")
  if (is_part(x, info)) abort_part("plot", "x", x, info)
  if (!is_report(x, info)) {
    abort("{.arg x} has lost the record of its simulated null; plot the full result of {.fn resample_welch}, {.fn resample_oneway} or {.fn resample_lm}.",
          class = "plot")
  }
  if (!is.numeric(which) || length(which) == 0L || anyNA(which) || !all(which %in% 1:4)) {
    abort("{.arg which} must hold panel numbers from 1 to 4.", class = "plot")
  }
  which <- drawable_panels(which, x, info)
  if (!is.numeric(fdr) || length(fdr) != 1L || is.na(fdr) || fdr < 0 || fdr > 1) {
    abort("{.arg fdr} must be one false discovery rate between 0 and 1.", class = "plot")
  }
  # unasked, names go to discoveries only: ten names on a plot without one
  # would read as findings
  label_all <- !missing(label)
  label <- check_label(label, x, 4 %in% which)
  style <- plot_style(list(...), length(which))
  name <- info$statistic
  obs <- x[[name]]
  obs <- obs[is.finite(obs)]
  null <- info$null_sample
  null <- null[is.finite(null)]
  old <- graphics::par(c("cex", "mar"))
  grid <- panel_grid(length(which), grDevices::dev.size("in"))
  if (length(which) > 1L) {
    mfrow <- graphics::par("mfrow")
    graphics::layout(grid)
    # restoring the grid resets cex, so it goes back before the rest
    on.exit(graphics::par(mfrow = mfrow), add = TRUE)
    # a row of three or four is laid out only where its panels are about
    # square, and keeps the size of a 2 x 2 grid's text (0.83, not 0.66)
    graphics::par(cex = max(graphics::par("cex"), 0.83))
  }
  on.exit(graphics::par(old), add = TRUE)
  # Text grows with the device, and margins set after it, in lines of that
  # text, with it; the grid's own reduction (0.83 for two rows or columns)
  # still applies.
  style$scale <- text_scale(grDevices::dev.size("in"))
  graphics::par(cex = graphics::par("cex") * style$scale)
  graphics::par(mar = c(4.1, 4.1, 2.6, 1.6))
  texts <- lapply(seq_along(which), function(i) panel_text(which[[i]], name, info, style$main[[i]]))
  style$titles <- title_sizes(texts, cell_sizes(grid))
  for (i in seq_along(which)) {
    main <- style$main[[i]]
    switch(which[[i]],
      draw_null_density(density_panel(obs, null, name), name, info, main, style),
      draw_p_histogram(x$p.value, main, style),
      draw_null_qq(qq_panel(obs, null), name, main, style, tail_lines(info)),
      draw_volcano(volcano_panel(x, fdr, label, name, label_all), fdr, info, main, style)
    )
  }
  invisible(x)
}

# The panels of `which` that `x` can draw: the volcano plot needs one effect
# per feature. Asked alone it is an error; with others it is left out, and
# the message says why, since the other panels still say something.
drawable_panels <- function(which, x, info, call = parent.frame()) {
  if (!4 %in% which || !is.null(effect_column(x, info))) return(which)
  why <- c("The volcano plot ({.code which = 4}) needs one effect per feature: a difference of two groups or the estimate of one contrast.",
           x = no_effect_reason(info),
           i = volcano_hint(info))
  if (all(which == 4)) abort(why, class = "plot", call = call)
  why[[1L]] <- sub("^The volcano plot (.*) needs", "Leaving out the volcano plot \\1, which needs",
                   why[[1L]])
  cli::cli_inform(why)
  which[which != 4]
}

# Where a volcano plot is to be had: each contrast of a several-contrast
# run has its own.
volcano_hint <- function(info) {
  if (!is.null(info$by_contrast)) {
    first <- encodeString(colnames(info$contrasts)[[1L]], quote = "\"")
    return(sprintf("Each contrast has one: {.code plot(contrast_tests(x, %s), which = 4)}.",
                   gsub("([{}])", "\\1\\1", first)))
  }
  "{.fn resample_welch} gives one, and so does {.fn resample_lm} testing one coefficient or contrast."
}

# The layout of n panels on a device of size `din` (inches): side by side,
# stacked on a tall device, and for three a row of two over one panel as
# wide as both (a row of three on a wide device), so no cell stays empty.
panel_grid <- function(n, din = c(7, 7)) {
  aspect <- din[[1L]] / din[[2L]]
  switch(n,
    matrix(1L),
    if (aspect < 1 / 1.3) matrix(1:2, 2L) else matrix(1:2, 1L),
    if (aspect >= 1.8) matrix(1:3, 1L) else if (aspect <= 1 / 1.8) matrix(1:3, 3L)
      else matrix(c(1L, 2L, 3L, 3L), 2L, byrow = TRUE),
    if (aspect >= 2.5) matrix(1:4, 1L) else if (aspect <= 1 / 2.5) matrix(1:4, 4L)
      else matrix(1:4, 2L, byrow = TRUE))
}

# How much text grows on a device of size `din` (inches): 1 up to R's
# default of 480 pixels at 72 dpi, in proportion to the shorter side above.
text_scale <- function(din) min(3, max(1, min(din) / (480 / 72)))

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
            x = "Unknown argument{?s}: {.val {shown}}."), class = "plot", call = call)
  }
  main <- dots$main
  if (!is.null(main) && (!(is.character(main) || is.expression(main)) || length(main) == 0L)) {
    abort("{.arg main} must be a character vector of panel titles.", class = "plot", call = call)
  }
  col <- dots$col %||% "firebrick"
  if (length(col) != 1L || is.na(col) ||
      inherits(try(grDevices::col2rgb(col), silent = TRUE), "try-error")) {
    abort("{.arg col} must be one colour.", class = "plot", call = call)
  }
  cex <- dots$cex %||% 1
  if (!is.numeric(cex) || length(cex) != 1L || !is.finite(cex) || cex <= 0) {
    abort("{.arg cex} must be one positive number.", class = "plot", call = call)
  }
  titles <- if (is.null(main)) vector("list", panels) else
    lapply(rep_len(seq_along(main), panels), function(i) main[[i]])
  list(main = titles, col = col, cex = cex, scale = 1)
}

# ---- text that fits: measured on the open device when it is drawn ----

# Inches of room for a title centred on the plot region along `side` (1 or
# 3 across, 2 up): the plot region and the narrower margin beside it, so
# that the title stays inside the panel.
title_room <- function(side) {
  mai <- graphics::par("mai")
  pin <- graphics::par("pin")
  room <- if (side %in% c(1L, 3L)) pin[1L] + 2 * min(mai[2L], mai[4L])
          else pin[2L] + 2 * min(mai[1L], mai[3L])
  room - 0.04
}

# `text` at `cex`, shrunk (to `floor` of that at most) and then shortened
# with "..." until it is at most `room` inches wide.
fit_text <- function(text, room, cex = 1, font = 1L, floor = 0.6) {
  width <- function(s, cex) graphics::strwidth(s, "inches", cex = cex, font = font)
  w <- width(text, cex)
  if (w <= room) return(list(text = text, cex = cex))
  # widths do not scale exactly with size (hinting, whole pixels): the size
  # that should fit is measured again and lowered until it does
  lowest <- cex * if (is.character(text)) floor else 0.1
  size <- cex * room / w * 0.99
  while (size >= lowest && width(text, size) > room) size <- size * 0.97
  if (size >= lowest || !is.character(text)) return(list(text = text, cex = max(size, lowest)))
  cex <- cex * floor
  n <- nchar(text)
  while (n > 1L && width(paste0(substr(text, 1L, n), "..."), cex) > room) n <- n - 1L
  list(text = paste0(substr(text, 1L, n), "..."), cex = cex)
}

# The panel's title and axis titles, each fitted to its room, from the
# sizes that the figure's panels share (`style$titles`, see title_sizes()).
panel_titles <- function(main, xlab = NULL, ylab = NULL, style = NULL) {
  sizes <- style$titles
  # at a shared size a title that still does not fit is shortened, not
  # shrunk further
  floor <- if (is.null(sizes)) 0.6 else 1
  m <- fit_text(main, title_room(3L), sizes$main %||% graphics::par("cex.main"),
                graphics::par("font.main"), floor)
  graphics::title(main = m$text, cex.main = m$cex)
  if (!is.null(xlab)) {
    l <- fit_text(xlab, title_room(1L), sizes$lab %||% graphics::par("cex.lab"),
                  graphics::par("font.lab"), floor)
    graphics::title(xlab = l$text, cex.lab = l$cex)
  }
  if (!is.null(ylab)) {
    l <- fit_text(ylab, title_room(2L), sizes$lab %||% graphics::par("cex.lab"),
                  graphics::par("font.lab"), floor)
    graphics::title(ylab = l$text, cex.lab = l$cex)
  }
}

# The titles of panel `k` unless given: its title and axis titles.
panel_text <- function(k, name, info, main = NULL) {
  sqrt_scale <- startsWith(name %||% "", "F")
  switch(k,
    list(main = main %||% "Observed and null statistics",
         xlab = if (sqrt_scale) sprintf("%s (square-root scale)", name) else name,
         ylab = if (sqrt_scale) sprintf("density of sqrt(%s)", name) else "density"),
    list(main = main %||% "p-values", xlab = "p-value", ylab = "features"),
    list(main = main %||% "Q-Q against the null", xlab = sprintf("null %s quantiles", name),
         ylab = sprintf("observed %s", name)),
    list(main = main %||% "Volcano plot", xlab = volcano_xlab(info), ylab = "-log10(p-value)"))
}

# One size for the panels' titles and one for their axis titles: the
# largest at which every panel's fits its room (down to the floor that
# fit_text() shortens at), so that no panel's text is smaller than the
# others'. `cells` gives each panel's figure size in inches; the margins
# and text size must already be set.
title_sizes <- function(texts, cells) {
  mai <- graphics::par("mai")
  side_room <- function(fin, side) {
    if (side %in% c(1L, 3L)) fin[1L] - mai[2L] - mai[4L] + 2 * min(mai[2L], mai[4L]) - 0.04
    else fin[2L] - mai[1L] - mai[3L] + 2 * min(mai[1L], mai[3L]) - 0.04
  }
  fitted <- function(text, room, cex, font) {
    if (is.null(text) || !is.character(text)) return(cex)
    f <- fit_text(text, room, cex, font)
    if (identical(f$text, text)) f$cex else cex * 0.6
  }
  main <- graphics::par("cex.main")
  lab <- graphics::par("cex.lab")
  for (i in seq_along(texts)) {
    t <- texts[[i]]
    main <- min(main, fitted(t$main, side_room(cells[[i]], 3L), graphics::par("cex.main"),
                             graphics::par("font.main")))
    lab <- min(lab, fitted(t$xlab, side_room(cells[[i]], 1L), graphics::par("cex.lab"),
                           graphics::par("font.lab")),
               fitted(t$ylab, side_room(cells[[i]], 2L), graphics::par("cex.lab"),
                      graphics::par("font.lab")))
  }
  list(main = main, lab = lab)
}

# The size in inches of each cell of layout matrix `grid` on the device.
cell_sizes <- function(grid) {
  din <- grDevices::dev.size("in")
  omi <- graphics::par("omi")
  inner <- din - c(omi[2L] + omi[4L], omi[1L] + omi[3L])
  lapply(seq_len(max(grid)), function(k) {
    at <- which(grid == k, arr.ind = TRUE)
    inner * c(length(unique(at[, 2L])) / ncol(grid), length(unique(at[, 1L])) / nrow(grid))
  })
}

# Inches per user unit across and up, in the current plot region.
in_per_x <- function() graphics::par("pin")[1L] / diff(graphics::par("usr")[1:2])
in_per_y <- function() graphics::par("pin")[2L] / diff(graphics::par("usr")[3:4])

# The legend of `args` at the largest size from its own down to about six
# points that is at most `max_w` user units wide and `max_h` inches high:
# the arguments, its width (user units) and its height (inches); NULL
# when even the smallest is too large, and the legend is left out.
fit_legend <- function(args, max_w, max_h, scale = 1) {
  smallest <- min(args$cex, 0.55 * scale / graphics::par("cex"))
  for (cex in unique(c(args$cex * 0.9^(0:4), smallest))) {
    if (cex < smallest) next
    args$cex <- cex
    box <- do.call(graphics::legend, c(list("topleft", plot = FALSE), args))$rect
    h <- box$h * in_per_y()
    if (box$w <= max_w && h <= max_h) return(list(args = args, w = box$w, h = h))
  }
  NULL
}

# The radius in inches of a point drawn with pch = 20 at `cex`.
point_radius <- function(cex) 0.25 * graphics::par("cex") * cex * graphics::par("ps") / 72

# ---- panels: the numbers drawn, computed apart from the drawing ----

empty_panel <- function(main, message, style = NULL) {
  graphics::plot.new()
  graphics::plot.window(c(0, 1), c(0, 1))
  panel_titles(main, style = style)
  m <- fit_text(message, 0.95 * graphics::par("pin")[1L])
  graphics::text(0.5, 0.5, m$text, cex = m$cex)
  invisible()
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

# Bars of `heights` between `breaks`, the curves `curves` (lists of x, y
# and their colour and width) and horizontal lines at `hlines` over them,
# and a legend in the top corner that needs the least room: the y axis
# rises just enough for the legend, measured on the device, to clear every
# bar, curve and line beneath it.
draw_bars <- function(breaks, heights, curves, hlines, legend_args, xlim, main, xlab, ylab,
                      style, xaxis = function() graphics::axis(1L)) {
  graphics::plot.new()
  graphics::plot.window(xlim, c(0, 1))
  usr <- graphics::par("usr")
  pin_h <- graphics::par("pin")[2L]
  inset <- 0.02 * diff(usr[1:2])
  top <- max(heights, unlist(lapply(curves, `[[`, "y")), hlines, 0)
  legend <- fit_legend(legend_args, diff(usr[1:2]) - 2 * inset, 0.35 * pin_h, style$scale)
  at <- NULL
  if (!is.null(legend)) {
    # with ylim c(0, u) the region runs from -0.04 u to 1.04 u (yaxs "r")
    share <- (legend$h + 0.06) / pin_h
    need <- vapply(c(usr[2L] - inset - legend$w, usr[1L] + inset), function(left) {
      right <- left + legend$w
      bars <- breaks[-1L] >= left & breaks[-length(breaks)] <= right
      under <- c(heights[bars], hlines, 0, unlist(lapply(curves, function(cv) {
        cv$y[cv$x >= left - inset & cv$x <= right + inset]
      })))
      max(top, max(under) / (1.04 - 1.08 * share))
    }, 0)
    at <- if (need[1L] <= need[2L]) usr[2L] - inset - legend$w else usr[1L] + inset
    top <- min(need)
  }
  if (top <= 0) top <- 1
  graphics::plot.window(xlim, c(0, top))
  n <- length(breaks)
  graphics::rect(breaks[-n], 0, breaks[-1L], heights, col = "grey85", border = "grey60")
  for (cv in curves) graphics::lines(cv$x, cv$y, col = cv$col, lwd = cv$lwd)
  if (length(hlines)) graphics::abline(h = hlines, lty = 2, col = style$col)
  xaxis()
  graphics::axis(2L)
  panel_titles(main, xlab, ylab, style)
  if (!is.null(legend)) {
    do.call(graphics::legend, c(list(at, graphics::par("usr")[4L], xjust = 0, yjust = 1),
                                legend$args))
  }
}

draw_null_density <- function(panel, name, info, main = NULL, style = plot_style(list(), 1L)) {
  titles <- panel_text(1L, name, info, main)
  main <- titles$main
  if (is.null(panel)) {
    return(empty_panel(main, sprintf("No finite %s statistics to show", name), style))
  }
  curves <- if (!is.null(panel$null)) list(list(x = panel$null$x, y = panel$null$y, col = style$col, lwd = 2))
  obs_label <- sprintf("observed (%s)", fmt_count(length(panel$obs)))
  legend_args <- if (is.null(panel$null)) {
    list(bty = "n", cex = 0.85, legend = c(obs_label, "no finite null statistics"),
         fill = c("grey85", NA), border = c("grey60", NA))
  } else {
    list(bty = "n", cex = 0.85, legend = c(obs_label, sprintf("null (%s)", info$null)),
         fill = c("grey85", NA), border = c("grey60", NA), col = c(NA, style$col), lwd = c(NA, 2))
  }
  xaxis <- if (panel$sqrt_scale) function() {
    at <- pretty(panel$lim)
    at <- at[at >= 0]
    graphics::axis(1L, at = at, labels = format(at^2, big.mark = ",", trim = TRUE))
  } else function() graphics::axis(1L)
  draw_bars(panel$hist$breaks, panel$hist$density, curves, NULL, legend_args, panel$lim, main,
            xlab = titles$xlab, ylab = titles$ylab,
            style = style, xaxis = xaxis)
}

draw_p_histogram <- function(p, main = NULL, style = plot_style(list(), 1L)) {
  titles <- panel_text(2L, NULL, NULL, main)
  main <- titles$main
  p <- p[!is.na(p)]
  if (length(p) == 0L) return(empty_panel(main, "No p-values to show", style))
  h <- graphics::hist(p, breaks = seq(0, 1, by = 0.05), plot = FALSE)
  legend_args <- list(bty = "n", cex = 0.85, legend = "expected with no effect", lty = 2,
                      col = style$col)
  draw_bars(h$breaks, h$counts, list(), length(p) / 20, legend_args, c(0, 1), main,
            xlab = titles$xlab, ylab = titles$ylab, style = style)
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

# Where the null's tail was fitted: the threshold of its exceedances, on the
# statistic's scale (both signs for t); nothing where no feature took a
# tail p-value.
tail_lines <- function(info) {
  tail <- info$tail
  if (is.null(tail) || !isTRUE(tail$features > 0L) || !is.null(tail$floor_features)) return(NULL)
  if (grepl("^t", info$statistic)) c(-1, 1) * tail$threshold else tail$threshold
}

draw_null_qq <- function(panel, name, main = NULL, style = plot_style(list(), 1L), tail = NULL) {
  titles <- panel_text(3L, name, NULL, main)
  main <- titles$main
  if (is.null(panel)) {
    return(empty_panel(main, sprintf("No finite %s statistics to show", name), style))
  }
  graphics::plot.new()
  graphics::plot.window(range(panel$null), range(panel$obs))
  graphics::points(panel$null, panel$obs, pch = 20, cex = 0.6 * style$cex)
  graphics::abline(0, 1, col = style$col, lty = 2)
  if (length(tail)) {
    graphics::abline(h = tail, col = "grey40", lty = 3)
    tail_labels(panel, tail, point_radius(0.6 * style$cex))
  }
  graphics::axis(1L)
  graphics::axis(2L)
  graphics::box()
  panel_titles(main, titles$xlab, titles$ylab, style)
}

# The volcano's points: a number `label` names the top features (of the
# discoveries only unless `all`), names those features, ranked as given.
# Says what the dotted lines of the Q-Q plot are, next to each: at an end
# of the line, above or below it, where the text covers no point and stays
# in the plot (in shorter words where the longer do not fit); a line with
# no such place stays unlabelled.
tail_labels <- function(panel, tail, radius, texts = c("tail fit beyond", "tail fit")) {
  usr <- graphics::par("usr")
  inset <- 0.02 * diff(usr[1:2])
  rx <- radius / in_per_x()
  ry <- radius / in_per_y()
  taken <- NULL
  for (line in sort(tail, decreasing = TRUE)) {
    # the upper line has room above it on the left, where the points are
    # low; the lower one below it on the right
    places <- if (line == max(tail)) list(c(0, 1), c(0, -1), c(1, 1), c(1, -1))
              else list(c(1, -1), c(1, 1), c(0, -1), c(0, 1))
    for (text in texts) {
      fit <- fit_text(text, 0.6 * graphics::par("pin")[1L], 0.75)
      if (!identical(fit$text, text)) next
      box <- label_box(fit, line, places, usr, inset, panel, rx, ry, taken)
      if (is.null(box)) next
      graphics::text(box[1L], box[3L], text, adj = c(0, 0), cex = fit$cex, col = "grey30")
      taken <- box
      break
    }
  }
}

# The first of `places` (an end of the line, 0 left or 1 right, and a
# side, 1 above or -1 below) where `fit`'s text is clear of the points,
# of the box `taken` and of the plot's edges: its box, or NULL. (Nine
# arguments: the panel's scales, passed rather than read again.)
label_box <- function(fit, line, places, usr, inset, panel, rx, ry, taken) {
  w <- graphics::strwidth(fit$text, cex = fit$cex)
  h <- graphics::strheight(fit$text, cex = fit$cex)
  pad <- 0.4 * h
  for (pl in places) {
    left <- if (pl[1L] == 0) usr[1L] + inset else usr[2L] - inset - w
    bottom <- if (pl[2L] > 0) line + pad else line - pad - h
    box <- c(left, left + w, bottom, bottom + h)
    if (box[3L] < usr[3L] || box[4L] > usr[4L]) next
    if (any(panel$null >= box[1L] - rx & panel$null <= box[2L] + rx &
            panel$obs >= box[3L] - ry & panel$obs <= box[4L] + ry)) next
    if (!is.null(taken) && box[1L] < taken[2L] && taken[1L] < box[2L] &&
        box[3L] < taken[4L] && taken[3L] < box[4L]) next
    return(box)
  }
  NULL
}

volcano_panel <- function(x, fdr, label, stat, all = TRUE) {
  logp <- -log10(x$p.value)
  effect <- if ("diff" %in% names(x)) x$diff else x$estimate
  ok <- is.finite(effect) & is.finite(logp)
  discovery <- !is.na(x$p.adjusted) & x$p.adjusted <= fdr
  if (is.character(label)) {
    ord <- match(label, rownames(x))
  } else {
    ord <- order(x$p.value, -abs(x[[stat]]), seq_len(nrow(x)), na.last = NA)
    if (!all) ord <- ord[discovery[ord]]
    ord <- ord[seq_len(min(label, length(ord)))]
  }
  ord <- ord[ok[ord]]
  rank <- match(seq_len(nrow(x)), ord)
  out <- data.frame(name = rownames(x), diff = effect, logp = logp, discovery = discovery,
                    label = !is.na(rank), rank = rank, stringsAsFactors = FALSE)[ok, , drop = FALSE]
  # names the user gave are owed a word when the plot leaves any out
  attr(out, "asked") <- is.character(label)
  out
}

# `label` as a number of features, or as names of rows of `x`; names
# without a p-value (so without a point) are said, and left out later.
check_label <- function(label, x, volcano = TRUE, call = parent.frame()) {
  if (is.factor(label)) label <- as.character(label)
  if (is.character(label)) {
    label <- unique(label[!is.na(label)])
    unknown <- setdiff(label, rownames(x))
    if (length(unknown)) {
      abort(c("{.arg label} names features that {.arg x} does not hold.",
              x = "Not found: {.val {unknown}}."), class = "plot", call = call)
    }
    gone <- label[is.na(x$p.value[match(label, rownames(x))])]
    if (length(gone) && volcano) {
      cli::cli_inform(c(i = "Not named on the volcano plot, for want of a p-value: {.val {gone}}."))
    }
    return(label)
  }
  if (!is.numeric(label) || length(label) != 1L || is.na(label) || label < 0) {
    abort("{.arg label} must be a number of features to name, at least 0, or feature names.",
          class = "plot", call = call)
  }
  label
}

# The volcano plot's x axis title: what its effect is.
volcano_xlab <- function(info) {
  lm_test <- has_design(info)
  if (lm_test) sprintf("estimate of %s", colnames(info$contrasts))
  else sprintf("diff (%s)", effect_contrast(info))
}

# The volcano plot. The names of the top features sit in rows above the
# points, each joined to its point by a line that passes through no other
# name, in at most a quarter of the panel (two fifths with the legend
# beside or above them, half for a single row); names that do not fit
# there, measured on the device, are drawn smaller (down to about six
# points) and then left out, the lowest ranked first. The legend sits in a
# bottom corner that holds no point and no line, or else at the top, beside
# or above the names, where no line to a name passes behind it. (One long
# function: its steps share the panel's scales through the closures.)
draw_volcano <- function(panel, fdr, info, main = NULL, style = plot_style(list(), 1L)) {
  titles <- panel_text(4L, NULL, info, main)
  main <- titles$main
  if (nrow(panel) == 0L) {
    return(empty_panel(main, sprintf("No feature has %s and a p-value",
                                     if (has_design(info)) "an estimate" else "a difference"), style))
  }
  floor_y <- -log10(1 / (1 + info$n_null))
  top <- max(panel$logp, 1)
  # The smallest attainable p-value is drawn (and named in the legend) only
  # where the points come near it.
  show_floor <- length(floor_y) == 1L && is.finite(floor_y) && floor_y <= 1.1 * top
  if (show_floor) top <- max(top, floor_y)
  xlim <- range(panel$diff)
  if (diff(xlim) == 0) xlim <- xlim + c(-1, 1)
  graphics::plot.new()
  graphics::plot.window(xlim, c(0, top))
  usr <- graphics::par("usr")
  pin_h <- graphics::par("pin")[2L]
  inset <- 0.02 * diff(usr[1:2])
  radius <- point_radius(style$cex)
  tail_fit <- isTRUE(info$tail$features > 0L) && is.null(info$tail$floor_features)
  legend <- fit_legend(volcano_legend(panel, fdr, show_floor, style, tail_fit),
                       diff(usr[1:2]) - 2 * inset, 0.25 * pin_h, style$scale)
  named <- panel[panel$label, , drop = FALSE]
  named <- named[order(named$rank), , drop = FALSE]
  label_cex <- 0.7 * style$cex
  below <- radius + 0.02
  window <- function(above) {
    per_in <- top / max(pin_h - below - above, 0.3 * pin_h)
    c(-below * per_in, top + above * per_in)
  }
  place <- function(budget, reserve = NULL, extra = 0) {
    # how far below the highest point each named one lies, in inches, when
    # the names (and `extra` above them) take `above` inches over the points
    depth <- function(above) (top - named$logp) * max(pin_h - below - above - extra, 0.3 * pin_h) / top
    place_labels(named$diff, named$name, label_cex, budget * pin_h, radius, usr[1:2],
                 style$scale, reserve, depth, stretch = 0.5 * pin_h - extra)
  }
  labels <- place(0.25)
  ylim <- window(labels$above)
  graphics::plot.window(xlim, ylim, yaxs = "i")
  corner <- if (!is.null(legend)) {
    free_corner(panel, named, labels, legend, top, if (show_floor) floor_y, radius)
  }
  if (!is.null(legend) && is.null(corner)) {
    best <- legend_at_top(legend, named, place, window, xlim, usr, inset, pin_h, top)
    labels <- best$labels
    ylim <- window(labels$above)
    graphics::plot.window(xlim, ylim, yaxs = "i")
    corner <- c(best$at, ylim[2L], 1)
  }
  graphics::box()
  graphics::axis(1L)
  ticks <- pretty(c(0, top))
  graphics::axis(2L, at = ticks[ticks <= top])
  panel_titles(main, titles$xlab, titles$ylab, style)
  if (show_floor) graphics::abline(h = floor_y, lty = 3, col = "grey40")
  volcano_marks(panel, named[labels$keep, , drop = FALSE], labels, top, style)
  if (isTRUE(attr(panel, "asked"))) say_unplaced(named$name[!seq_len(nrow(named)) %in% labels$keep])
  if (!is.null(legend)) {
    do.call(graphics::legend, c(list(corner[1L], corner[2L], xjust = 0, yjust = corner[3L]),
                                legend$args))
  }
}

# Names asked for by name that found no room on the volcano.
say_unplaced <- function(names) {
  if (!length(names)) return(invisible())
  cli::cli_inform(c(i = "Not named on the volcano plot, for want of room: {.val {names}}.",
                    " " = "A larger device, a smaller {.arg cex} or fewer or shorter names fit more; they are ranked in the order given."),
                  class = "quillbrook_label_message")
}

# The volcano's points, and the names laid out in `labels` with their
# lines to the points.
volcano_marks <- function(panel, shown, labels, top, style) {
  if (nrow(shown) > 0L) {
    rows <- label_rows(labels, top)
    graphics::segments(shown$diff, shown$logp, labels$at, rows$bottom, col = "grey40", lwd = 0.8)
  }
  graphics::points(panel$diff, panel$logp, pch = 20, col = ifelse(panel$discovery, style$col, "grey60"),
                   cex = style$cex)
  if (nrow(shown) > 0L) {
    graphics::text(labels$at, rows$y, shown$name, cex = labels$cex)
  }
}

# The volcano's legend at the top: beside the names' upper rows, on the
# right or the left, or above them all; of the places that no line to a
# name passes behind, the one that names most (then takes least room)
# wins. `place(budget, reserve)` lays the names out, `window(above)` gives
# the y range that leaves `above` inches for them. Returns the names'
# layout and the legend's left edge.
legend_at_top <- function(legend, named, place, window, xlim, usr, inset, pin_h, top) {
  right <- usr[2L] - inset - legend$w
  left <- usr[1L] + inset
  options <- list(
    list(labels = place(0.4, c(h = legend$h, lo = usr[1L], hi = right)), at = right),
    list(labels = place(0.4, c(h = legend$h, lo = left + legend$w, hi = usr[2L])), at = left),
    list(labels = place(0.4 - legend$h / pin_h, NULL, legend$h), at = right))
  options[[3L]]$labels$above <- options[[3L]]$labels$above + legend$h
  score <- vapply(options, function(o) {
    lim <- window(o$labels$above)
    graphics::plot.window(xlim, lim, yaxs = "i")
    box <- c(o$at, o$at + legend$w, lim[2L] - legend$h / in_per_y(), lim[2L])
    shown <- named[o$labels$keep, , drop = FALSE]
    hidden <- nrow(shown) > 0L &&
      any(crosses(shown$diff, shown$logp, o$labels$at, label_rows(o$labels, top)$bottom, box))
    if (hidden) -Inf else length(o$labels$keep) - o$labels$above / pin_h
  }, 0)
  options[[which.max(score)]]
}

# The legend of the volcano plot: the discoveries (or that there are none)
# and, when it is drawn, the line at the smallest attainable p-value.
volcano_legend <- function(panel, fdr, show_floor, style, tail_fit = FALSE) {
  n <- sum(panel$discovery)
  rate <- format(100 * fdr)
  args <- list(bty = "n", cex = 0.8,
               legend = if (n > 0L) sprintf("discoveries at FDR %s%% (%s)", rate, fmt_count(n))
                        else sprintf("no discoveries at FDR %s%%", rate),
               pch = if (n > 0L) 20 else NA, col = style$col)
  if (show_floor) {
    args$legend <- c(args$legend, if (tail_fit) "resampling floor (tail fit beyond)"
                                  else "smallest attainable p-value")
    args$pch <- c(args$pch, NA)
    args$lty <- c(NA, 3)
    args$col <- c(args$col, "grey40")
  }
  args
}

# The vertical place, in user units, of each row of names: its centre and
# the box that a name's white ground fills. Rows start `gap` inches above
# `top`, the highest point.
label_rows <- function(labels, top) {
  per_in <- 1 / in_per_y()
  y <- top + (labels$gap + (labels$row - 0.5) * labels$pitch) * per_in
  half <- 0.45 * labels$pitch * per_in
  list(y = y, bottom = y - half, top = y + half)
}

# Whether lines rising from (x0, y0) to (x1, y1) pass through `box`
# (left, right, bottom, top).
crosses <- function(x0, y0, x1, y1, box) {
  lo <- pmax(y0, box[3L])
  hi <- pmin(y1, box[4L])
  at <- function(y) ifelse(y1 == y0, x0, x0 + (x1 - x0) * (y - y0) / (y1 - y0))
  a <- at(lo)
  b <- at(hi)
  lo <= hi & pmax(a, b) >= box[1L] & pmin(a, b) <= box[2L]
}

# A bottom corner of the volcano plot whose legend covers no point, no
# line to a name and not the line at the smallest attainable p-value
# (`floor_y`, when drawn): the legend's left, bottom and vertical
# justification, or NULL.
free_corner <- function(panel, named, labels, legend, top, floor_y, radius) {
  usr <- graphics::par("usr")
  inset <- 0.02 * diff(usr[1:2])
  rx <- radius / in_per_x()
  ry <- radius / in_per_y()
  bottom <- usr[3L]
  high <- bottom + legend$h / in_per_y()
  if (high >= min(top, floor_y) - ry) return(NULL)
  shown <- named[labels$keep, , drop = FALSE]
  for (left in c(usr[1L] + inset, usr[2L] - inset - legend$w)) {
    right <- left + legend$w
    if (any(panel$diff >= left - rx & panel$diff <= right + rx & panel$logp <= high + ry))
      next
    if (nrow(shown) && any(crosses(shown$diff, shown$logp, labels$at,
                                   label_rows(labels, top)$bottom, c(left, right, bottom, high))))
      next
    return(c(left, bottom, 0))
  }
  NULL
}

# Where the names of the volcano plot go: rows above the points, in at most
# `budget` inches with the gap above the points, each name as near the x of
# its point as the others allow and inside the plot region `lim`, and no
# line from a point to its name through another name. Names come ranked;
# the largest size from `cex` down to about six points at which they fit
# wins, and when none does the lowest ranked are left out one at a time.
# `reserve` keeps the top `h` inches of the rows for the legend, the rows
# beside it running from `lo` to `hi` only; where `budget` holds no row,
# one row may take up to `stretch` inches, so that a short panel still
# names its top features. `depth(above)` gives how far
# (inches) each point lies below the highest when the names take `above`
# inches. Needs the plot's x scale set. Returns the names kept, their
# centres, rows (1 nearest the points), widths (user units, with a gap)
# and size, the gap above the points, the rows' pitch and the height above
# the points that all of it takes (inches).
# (Ten arguments: the names' geometry is the panel's, passed as numbers so
# that the layout can be tried apart from any drawing.)
place_labels <- function(x, names, cex, budget, radius, lim, scale = 1, reserve = NULL,
                         depth = NULL, stretch = budget) {
  smallest <- min(cex, max(0.7 * cex, 0.55 * scale / graphics::par("cex")))
  sizes <- unique(c(cex * 0.9^(0:3), smallest))
  sizes <- sizes[sizes >= smallest]
  legend_h <- if (is.null(reserve)) 0 else reserve[["h"]]
  for (k in rev(seq_along(x))) {
    for (size in sizes) {
      h <- graphics::strheight("M", "inches", cex = size)
      pitch <- 1.7 * h
      gap <- radius + max(h, 0.05)
      rows <- floor((max(budget, legend_h + gap + 0.02) - gap - 0.02) / pitch)
      if (rows < 1L && gap + max(pitch, legend_h) + 0.02 <= stretch) rows <- 1L
      if (rows < 1L) next
      beside <- ceiling(legend_h / pitch)
      limits <- function(r) {
        b <- min(r, beside)
        list(lo = c(rep(lim[1L], r - b), rep(reserve[["lo"]], b)),
             hi = c(rep(lim[2L], r - b), rep(reserve[["hi"]], b)))
      }
      geom <- if (!is.null(depth)) list(gap = gap, pitch = pitch, depth = function(r) {
        depth(gap + max(r * pitch, legend_h) + 0.02)[seq_len(k)]
      })
      w <- graphics::strwidth(names[seq_len(k)], cex = size) + graphics::strwidth("m", cex = size)
      packed <- pack_labels(x[seq_len(k)], w, rows, limits, geom)
      if (is.null(packed)) next
      return(list(keep = seq_len(k), at = packed$at, row = packed$row, w = w, cex = size,
                  gap = gap, pitch = pitch,
                  above = gap + max(packed$rows * pitch, legend_h) + 0.02))
    }
  }
  list(keep = integer(), at = numeric(), row = integer(), w = numeric(), cex = cex,
       gap = radius, pitch = 0, above = radius + 0.02 + if (legend_h > 0) legend_h + 0.05 else 0)
}

# Rows for names of widths `w` wanted at `x`, each row r of `rows` running
# from `limits(rows)$lo[r]` to `$hi[r]`: each name, from the left, goes to
# the lowest row where it fits at its x, or else to the row that ends
# first, next to the last name there; rows are then pushed back inside
# their limits. With `geom` (the rows' gap and pitch, and the depth of each
# point below them for r rows, in inches) a name only goes where its line
# passes no name below it and its box no line to a name above. The fewest
# rows in which no name moves more than twice its width win, or else the
# fewest that fit at all: the centres, the rows and their number (some may
# stay empty); NULL when none fit.
pack_labels <- function(x, w, rows, limits, geom = NULL) {
  o <- order(x)
  fallback <- NULL
  for (r in seq_len(rows)) {
    lim <- limits(r)
    if (sum(w) > sum(lim$hi - lim$lo)) next
    z0 <- if (!is.null(geom)) -geom$depth(r)
    row <- integer(length(x))
    at <- numeric(length(x))
    ends <- lim$lo
    fits <- TRUE
    for (i in o) {
      wide <- lim$hi - lim$lo >= w[i]
      if (!any(wide)) {
        fits <- FALSE
        break
      }
      want <- pmin(pmax(x[i], lim$lo + w[i] / 2), lim$hi - w[i] / 2)
      free <- which(wide & ends <= want - w[i] / 2)
      busy <- setdiff(which(wide)[order(ends[wide])], free)
      j <- NA_integer_
      for (cand in c(free, busy)) {
        pos <- max(want[cand], ends[cand] + w[i] / 2)
        if (is.null(geom) || clear_of_names(i, cand, pos, x, z0, w, row, at, geom)) {
          j <- cand
          break
        }
      }
      if (is.na(j)) {
        fits <- FALSE
        break
      }
      row[i] <- j
      at[i] <- max(want[j], ends[j] + w[i] / 2)
      ends[j] <- at[i] + w[i] / 2
    }
    if (!fits) next
    for (j in seq_len(r)) {
      i <- which(row == j)
      i <- i[order(at[i])]
      at[i] <- pack_row(at[i], w[i], c(lim$lo[j], lim$hi[j]))
      span <- lim$hi[j] - lim$lo[j]
      if (length(i) && at[i[1L]] - w[i[1L]] / 2 < lim$lo[j] - 1e-9 * span) fits <- FALSE
    }
    if (!fits) next
    if (!is.null(geom) && !all(vapply(seq_along(x), function(i) {
      clear_of_names(i, row[i], at[i], x, z0, w, replace(row, i, 0L), at, geom)
    }, TRUE))) next
    if (all(abs(at - x) <= 2 * w)) return(list(at = at, row = row, rows = r))
    fallback <- fallback %||% list(at = at, row = row, rows = r)
  }
  fallback
}

# Whether name i, put in row j at `pos`, keeps clear of the names placed so
# far (row > 0): its line (from its point at height z0[i], inches from the
# first row's base) passes no name in a lower row, and its box no line to
# a name in a higher row. (Nine arguments: the layout so far, as vectors.)
clear_of_names <- function(i, j, pos, x, z0, w, row, at, geom) {
  base <- function(r) geom$gap + (r - 1) * geom$pitch
  placed <- which(row > 0L)
  lower <- placed[row[placed] < j]
  for (k in lower) {
    box <- c(at[k] - w[k] / 2, at[k] + w[k] / 2, base(row[k]), base(row[k] + 1))
    if (crosses(x[i], z0[i], pos, base(j), box)) return(FALSE)
  }
  higher <- placed[row[placed] > j]
  box <- c(pos - w[i] / 2, pos + w[i] / 2, base(j), base(j + 1))
  for (k in higher) {
    if (crosses(x[k], z0[k], at[k], base(row[k]), box)) return(FALSE)
  }
  TRUE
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
    return("Estimated proportion of true nulls (pi0): none, no feature has a p-value.")
  }
  if (identical(method, "few")) {
    return(sprintf(paste0("Estimated proportion of true nulls (pi0): NA, it cannot be estimated ",
                          "from fewer than %d features with a p-value (here %s)."),
                   pi0_min_features, fmt_count(n)))
  }
  how <- switch(method,
    qvalue = "qvalue::pi0est()",
    lambda = "Storey's estimate at lambda = 0.5")
  c(sprintf("Estimated proportion of true nulls (pi0): %s", format(round(pi0, 3), nsmall = 3)),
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

# Results of resample_lm() record their design's label; the group tests'
# designs are their groups.
has_design <- function(info) !is.null(info$design)

describe_test <- function(info, x) {
  groups <- paste(sprintf("%s (%s)", quote_label(info$groups), fmt_count(info$sizes)),
                  collapse = ", ")
  nulls <- c(residual = "residual draws with replacement",
             block = "residual blocks drawn without replacement",
             permutation = "standardised residuals permuted within classes")
  paired <- isTRUE(info$paired)
  if (has_design(info)) return(describe_lm(info, x))
  title <- info$title %||% "Tests with a resampled null"
  missing <- sum(is.na(x$p.value))
  null_text <- nulls[[info$null]]
  why <- describe_reasons(info)
  if (paired) {
    groups <- sprintf("%s; %s pairs", groups, fmt_count(info$pairs))
    null_text <- "residual draws with replacement (model ~ subject + group)"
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
    sprintf("Null: residual draws with replacement, sampler \"%s\"; %s replicates of %s features, %s null statistics",
            info$sampler, fmt_count(info$nsim), fmt_count(info$pooled), fmt_count(info$n_null)),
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

cut_line <- function(line, width) {
  if (nchar(line, "width") > width) line <- paste0(strtrim(line, max(0, width - 3)), "...")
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

top_heading <- function(n) {
  sprintf("Top %s feature%s by p-value:\n", fmt_count(n), if (n == 1L) "" else "s")
}

# A p-value at 1 / (1 + M) means that no null statistic was as extreme:
# only a larger nsim can tell such features apart.
floor_text <- function(x, info) {
  at_floor <- sum(x$p.value == 1 / (1 + info$n_null), na.rm = TRUE)
  if (at_floor < 2L) return(character())
  sprintf("%s features share the smallest attainable p-value 1/(1 + %s); raise nsim to rank them.",
          fmt_count(at_floor), fmt_count(info$n_null))
}

fmt_count <- function(n) format(n, big.mark = ",", scientific = FALSE, trim = TRUE)

# ---- helpers ----

# A full result: its record of the run and the columns the report reads.
is_report <- function(x, info) {
  !is.null(info) && all(c(info$statistic, "p.value", "p.adjusted") %in% names(x))
}

# The column of the one effect per feature (a difference of two groups or
# one contrast's estimate) that the volcano plot needs, or NULL: an F test
# of several classes or contrasts has none.
effect_column <- function(x, info) {
  if (NCOL(info$contrasts) > 1L) return(NULL)
  col <- intersect(c("diff", "estimate"), names(x))
  if (length(col)) col[[1L]]
}

# The contrast a two-group result's `diff` is: recorded since the second
# group minus the first became the convention; older results were the
# first minus the second.
effect_contrast <- function(info) {
  info$contrast %||% sprintf("%s - %s", info$groups[1L], info$groups[2L])
}

no_effect_reason <- function(info) {
  k <- NCOL(info$contrasts)
  if (!has_design(info) && startsWith(info$statistic %||% "", "F")) {
    sprintf("{.arg x} is a one-way analysis of variance of %d classes: its F statistic has no single effect.",
            length(info$groups))
  } else if (k > 1L) {
    sprintf("{.arg x} tests %d contrasts at once: its F statistic has no single effect.", k)
  } else {
    "{.arg x} has no column {.field diff} or {.field estimate}."
  }
}

# Rows of the top features: by p-value, ties by the size of the statistic
# that gave the p-value.
top_order <- function(x, n, stat, call = parent.frame()) {
  if (!is.numeric(n) || length(n) != 1L || is.na(n) || n < 0) {
    abort("{.arg n} must be a number of features to show, at least 0.", class = "print", call = call)
  }
  ord <- order(x$p.value, -abs(x[[stat]]), seq_len(nrow(x)), na.last = NA)
  ord[seq_len(min(n, length(ord)))]
}

# Lines of text fitted to the console: each wrapped at word boundaries,
# its continuation indented two spaces past its own indent; the "run"
# line (a call) is cut instead, since a call broken across lines misleads.
wrap_lines <- function(lines, width = getOption("width")) {
  if (!length(lines)) return(character())
  run <- if (is.null(names(lines))) rep(FALSE, length(lines)) else names(lines) == "run"
  unlist(lapply(seq_along(lines), function(i) {
    line <- lines[[i]]
    if (run[[i]]) return(cut_line(line, width))
    if (!nzchar(trimws(line))) return("")
    indent <- nchar(line) - nchar(sub("^ +", "", line))
    # strwrap() keeps lines shorter than `width`, so it is given one more
    strwrap(line, width = width + 1L, indent = indent, exdent = indent + 2L)
  }), use.names = FALSE)
}

# The top table as text, one format per column: statistics to 4
# significant digits, and p-values (p.value, p.adjusted, q.value) all in
# scientific notation when any is below 1e-4, else all fixed, so that a
# column compares at a glance.
format_top <- function(top) {
  out <- top
  for (col in names(out)) {
    v <- out[[col]]
    out[[col]] <- if (col %in% p_columns) format_p(v)
                  else if (is.numeric(v)) format(signif(v, 4))
                  else format(v)
  }
  out
}

p_columns <- c("p.value", "p.adjusted", "q.value")

format_p <- function(p) {
  sci <- any(p < 1e-4, na.rm = TRUE)
  format(p, digits = 3, scientific = sci)
}

# Columns of a top table in the order they are left out when it is wider
# than the console: what the result holds besides the report (spreads,
# degrees of freedom), the classical statistic beside the moderated one,
# the interval, the estimates of several contrasts (last first), q-values
# and, last, the columns the user added (an annotation they chose to see),
# the last added first. The effect, the statistic that gave the p-values
# and the p-values stay.
drop_order <- function(top, info) {
  stat <- info$statistic
  keep <- c("diff", "estimate", stat, "p.value", "p.adjusted")
  contrasts <- if (NCOL(info$contrasts) > 1L) colnames(info$contrasts)
  classical <- setdiff(sub("\\.moderated$", "", stat), stat)
  late <- c(classical, "conf.low", "conf.high", rev(contrasts), "q.value")
  others <- setdiff(names(top), c(keep, late))
  added <- setdiff(others, own_columns(info))
  intersect(c(setdiff(others, added), late, rev(added)), names(top))
}

# Names cut to `width` characters in the middle, where feature ids
# (probe sets, accessions) tell each other apart least: "U22376_cds2_s_at"
# becomes "U2237~2_s_at".
cut_middle <- function(x, width) {
  long <- nchar(x) > width
  head <- (width - 1L) %/% 2L
  tail <- width - 1L - head
  x[long] <- paste0(substr(x[long], 1L, head), "~",
                    substr(x[long], nchar(x[long]) - tail + 1L, nchar(x[long])))
  x
}

# The width print.data.frame() needs for a table of text: the row names
# and each column, a space before each.
table_width <- function(text) {
  widths <- vapply(names(text), function(col) {
    max(nchar(c(col, text[[col]]), "width"))
  }, 1)
  max(0L, nchar(rownames(text), "width")) + sum(widths + 1L)
}

# Prints the top table within `width`, leaving out the least important
# columns (the interval's two together) and saying which; feature names
# are shortened only when the essential columns alone do not fit.
# print.data.frame() wraps a table as wide as the console, so it must be
# narrower.
print_top <- function(top, info, width = getOption("width"), ...) {
  text <- format_top(top)
  room <- width - 1L
  dropped <- character()
  for (col in drop_order(top, info)) {
    if (table_width(text) <= room) break
    gone <- if (col %in% c("conf.low", "conf.high")) c("conf.low", "conf.high") else col
    gone <- intersect(gone, names(text))
    text <- text[setdiff(names(text), gone)]
    dropped <- c(dropped, gone)
  }
  over <- table_width(text) - room
  if (over > 0L) {
    names_w <- max(nchar(rownames(text), "width"))
    rownames(text) <- make.unique(cut_middle(rownames(text), max(8L, names_w - over)))
  }
  print(text, ...)
  if (length(dropped)) {
    added <- intersect(dropped, setdiff(names(top), c(own_columns(info), "q.value")))
    ours <- setdiff(dropped, added)
    parts <- c(if (length(ours)) paste(ours, collapse = ", "),
               if (length(added)) sprintf("the added column%s %s", if (length(added) > 1L) "s" else "",
                                          paste(added, collapse = ", ")))
    cat(wrap_lines(sprintf("Left out to fit the width: %s.", paste(parts, collapse = "; ")),
                   width), sep = "\n")
  }
}

unclass_test <- function(x) {
  attr(x, "resample") <- NULL
  class(x) <- "data.frame"
  x
}

#' Plot one feature's values by group
#'
#' Draws the values of one feature of a run's data, one column of points
#' per group (for [resample_lm()], per level of the variance groups or of
#' the factor given), with each group's mean as a short line, and the
#' feature's effect and p-values from the result in the title: the plot
#' to draw beside a volcano plot or a top table, as `limma::plotProfile()`
#' or `DESeq2::plotCounts()` would be.
#'
#' A result keeps the statistics, not the data, so the data of the run are
#' given again and checked against the fingerprint the result records (see
#' [replay_stream()]): other data of the same shape are refused. Counts
#' analysed through `limma::voom()` (`counts = TRUE`) are drawn as the
#' log-CPM values that were tested. Points of a group are spread across
#' its column in a fixed pattern, not jittered at random, so that drawing
#' leaves the random number stream as it was. The title and the group
#' labels are measured on the open device and shrunk, or shortened, to fit.
#'
#' @param result A result of [resample_welch()], [resample_oneway()] or
#'   [resample_lm()].
#' @param x The data of the run: the matrix or container given to it.
#' @param feature The feature to draw: a row name of `result`, or a row
#'   number.
#' @param group The grouping to draw the values by: a vector with one
#'   value per sample, or the name of a column of the container's sample
#'   data. By default the groups of the run (for [resample_lm()], its
#'   variance groups when they are the levels of the tested factor).
#' @param assay For a `SummarizedExperiment`, the assay the run used (by
#'   default the one it recorded).
#' @param main The title; by default the feature's name.
#' @return A data frame of the values drawn (`sample`, `group`, `value`),
#'   invisibly.
#' @seealso [plot.quillbrook_test()] for the volcano plot and the other
#'   panels of a whole run.
#' @examples
#' set.seed(1)
#' x <- matrix(rnorm(200 * 8), nrow = 200,
#'             dimnames = list(sprintf("gene%03d", 1:200), NULL))
#' x[1:10, 1:4] <- x[1:10, 1:4] + 2
#' group <- rep(c("a", "b"), each = 4)
#' res <- resample_welch(x, group, nsim = 20)
#' plot_feature(res, x, "gene001")
#' @export
plot_feature <- function(result, x, feature, group = NULL, assay = NULL, main = NULL) {
  info <- attr(result, "resample")
  if (!is_report(result, info)) {
    abort("{.arg result} has lost the record of its run; give the full result of {.fn resample_welch}, {.fn resample_oneway} or {.fn resample_lm}.",
          class = "plot")
  }
  row <- feature_row(result, feature)
  values <- feature_values(result, info, x, group, assay)
  y <- values$x[data_row(result, row, values$x), ]
  keep <- !is.na(values$group)
  drawn <- data.frame(sample = colnames(values$x) %||% as.character(seq_along(y)),
                      group = values$group, value = y, stringsAsFactors = FALSE)[keep, , drop = FALSE]
  old <- graphics::par(c("mar", "cex"))
  on.exit(graphics::par(old))
  graphics::par(mar = c(4.1, 4.1, 3.6, 1.6), cex = graphics::par("cex") * text_scale(grDevices::dev.size("in")))
  draw_feature(drawn, main %||% rownames(result)[row], feature_stats(result, info, row),
               if (isTRUE(info$voom)) "log-CPM (voom)" else "value")
  invisible(drawn)
}

# The row of `result` that `feature` names or numbers.
feature_row <- function(result, feature, call = parent.frame()) {
  ok <- length(feature) == 1L && !is.na(feature)
  if (ok && is.character(feature)) {
    row <- match(feature, rownames(result))
    if (is.na(row)) {
      abort("{.arg feature} must name a feature of {.arg result}; there is no {.val {feature}}.",
            class = "plot", call = call)
    }
    return(row)
  }
  if (ok && is.numeric(feature) && feature >= 1 && feature <= nrow(result) && feature == round(feature)) {
    return(as.integer(feature))
  }
  abort("{.arg feature} must be one row name of {.arg result}, or a row number from 1 to {nrow(result)}.",
        class = "plot", call = call)
}

# The row of the data that holds row `row` of `result`: found by name, since
# a result may be a subset of its run (dplyr's filter() keeps the record).
data_row <- function(result, row, x, call = parent.frame()) {
  name <- rownames(result)[row]
  at <- if (!is.null(rownames(x))) match(name, rownames(x))
        else if (nrow(result) == nrow(x)) row else NA_integer_
  if (is.na(at)) {
    abort("{.arg x} has no feature {.val {name}} of {.arg result}.", class = "plot", call = call)
  }
  at
}

# The values the run analysed, checked against its record, and the group
# of each sample: the one given, or the run's own.
feature_values <- function(result, info, x, group, assay, call = parent.frame()) {
  recorded <- recorded_groups(info, is.null(group), call)
  # the recorded assay names one of a SummarizedExperiment; an ExpressionSet
  # records "exprs" and a plain matrix has no assays to choose from
  if (is.null(assay) && isS4(x) && methods::is(x, "SummarizedExperiment")) assay <- info$assay
  d <- as_feature_data(x, group %||% recorded, assay, counts = isTRUE(info$voom), call = call)
  if (isTRUE(info$voom)) d <- analysed_data(d, info$model$X, NULL, call)$d
  fp <- info$fingerprint$values
  if (!is.null(fp) && (!identical(unname(dim(d$x)), unname(as.integer(fp[1:2]))) ||
                       !same_values(fingerprint_values(d$x), fp))) {
    abort(c("{.arg x} is not the data of {.arg result}.",
            i = "Give the matrix (or the container and {.arg assay}) the run was made on."),
          class = "plot", call = call)
  }
  g <- d$group
  if (length(g) != ncol(d$x)) {
    abort("{.arg group} must give one group per sample ({ncol(d$x)}), not {length(g)}.",
          class = "plot", call = call)
  }
  list(x = d$x, group = if (is.factor(g)) droplevels(g) else factor(g))
}

# The run's groups by sample: those of the two-group and one-way tests, and
# of resample_lm() the variance groups when they are the tested factor's
# levels. NULL when `group` is given.
recorded_groups <- function(info, needed, call) {
  if (!needed) return(NULL)
  codes <- info$fingerprint$group
  from <- info$var_groups_from
  by_factor <- !has_design(info) || (!is.null(from) && grepl("the tested factor", from, fixed = TRUE))
  if (is.null(codes) || length(info$groups) < 2L || !by_factor) {
    abort(c("{.arg result} does not record groups to draw the values by.",
            i = "Give {.arg group}: one value per sample, or a column of the sample data."),
          class = "plot", call = call)
  }
  factor(info$groups[codes], levels = info$groups)
}

# The feature's effect (or statistic) and p-values, for the title.
feature_stats <- function(result, info, row) {
  col <- effect_column(result, info) %||% info$statistic
  p <- function(v) if (is.na(v)) "NA" else format(signif(v, 2), scientific = v < 1e-3)
  sprintf("%s = %s, p = %s, adjusted p = %s", col, format(signif(result[[col]][row], 3)),
          p(result$p.value[row]), p(result$p.adjusted[row]))
}

# Offsets in [0, 1) that look scattered but are fixed: the base-2 radical
# inverse of 1, 2, 3, ... (0.5, 0.25, 0.75, ...).
radical_inverse <- function(i) {
  out <- numeric(length(i))
  f <- 0.5
  while (any(i > 0)) {
    out <- out + f * (i %% 2)
    i <- i %/% 2
    f <- f / 2
  }
  out
}

# A strip chart, points spread in a fixed pattern across each group's
# column, means as lines; titles and group names fitted to the device.
draw_feature <- function(drawn, main, stats, ylab) {
  lev <- levels(drawn$group)
  k <- match(drawn$group, lev)
  spread <- stats::ave(seq_along(k), k, FUN = function(i) {
    if (length(i) == 1L) 0 else (radical_inverse(seq_along(i)) - 0.5) * 0.5
  })
  yl <- range(drawn$value, finite = TRUE)
  if (!all(is.finite(yl))) yl <- c(0, 1)
  graphics::plot.new()
  graphics::plot.window(c(0.5, length(lev) + 0.5), yl)
  graphics::points(k + spread, drawn$value, pch = 20, col = "grey30")
  means <- tapply(drawn$value, factor(k, levels = seq_along(lev)), mean, na.rm = TRUE)
  graphics::segments(seq_along(lev) - 0.35, means, seq_along(lev) + 0.35, means,
                     col = "firebrick", lwd = 2)
  graphics::axis(2L)
  graphics::box()
  slot <- graphics::par("pin")[1L] / length(lev)
  widest <- lev[which.max(graphics::strwidth(lev, "inches"))]
  size <- fit_text(widest, 0.95 * slot)$cex
  labels <- vapply(lev, function(l) fit_text(l, 0.95 * slot, size, floor = 1)$text, "")
  graphics::axis(1L, at = seq_along(lev), labels = labels, cex.axis = size, tick = FALSE)
  panel_titles(main, NULL, ylab)
  s <- fit_text(stats, title_room(3L), 0.85)
  graphics::mtext(s$text, side = 3L, line = 0.3, cex = s$cex * graphics::par("cex"))
}

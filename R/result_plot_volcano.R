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

# The volcano plot. The names of the top features sit in rows above the
# points, each joined to its point by a line that passes through no other
# name, in at most a quarter of the panel (two fifths with the legend
# beside or above them, half for a single row); names that do not fit
# there, measured on the device, are drawn smaller (down to about six
# points) and then left out, the lowest ranked first. The legend sits in a
# bottom corner that holds no point and no line, or else at the top, beside
# or above the names, where no line to a name passes behind it. (One long
# function: its steps share the panel's scales through the closures.)
# Long: the volcano's layers drawn in order, each placed against the last.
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
# Geometry of the panel and the legend, measured by the caller.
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

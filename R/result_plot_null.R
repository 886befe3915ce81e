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
# Geometry and styling of one panel, measured by the caller.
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
# Geometry and styling of one label, measured by the caller.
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

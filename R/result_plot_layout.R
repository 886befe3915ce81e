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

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
# Geometry of the panel and the labels, measured by the caller.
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
# Long: one greedy pass over rows of names, each placement needing the last.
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
# Geometry of the panel and the labels, measured by the caller.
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

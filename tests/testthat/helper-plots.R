# What a plot drew, read back from the device, and the checks of its
# layout: shared by the tests of the plots.

# The calls recorded on the current device's display list: the name of
# each graphics routine and its arguments.
display_list <- function() {
  calls <- recordPlot()[[1]]
  list(name = vapply(calls, function(e) {
    n <- e[[2]][[1]]$name
    if (is.null(n)) "" else n
  }, ""), args = lapply(calls, function(e) as.list(e[[2]])[-1]))
}

# What a plot drew, read back from the device's display list: the strings
# of text() and title() and the coordinates of points and lines.
drawn <- function(expr) {
  pdf(NULL)
  on.exit(dev.off())
  dev.control("enable")
  force(expr)
  dl <- display_list()
  name <- dl$name
  args <- dl$args
  text <- unlist(lapply(args[name %in% c("C_text", "C_title", "C_mtext")],
                        function(a) unlist(Filter(is.character, a))))
  xy <- lapply(args[name == "C_plotXY"], function(a) a[[1]])
  list(text = text, xy = xy)
}

# Each panel that a plot drew on a png device of the given size, resolution
# and font family, read as soon as the panel is finished, while the device
# still holds its layout: measured with the device's own text metrics at
# that moment, as the plot measured them, whatever the fonts installed.
panels_drawn <- function(expr, width = 480, height = 480, family = "sans", res = 72,
                         pointsize = 12) {
  png(withr::local_tempfile(fileext = ".png"), width, height, res = res, pointsize = pointsize)
  dev.control("enable")
  par(family = family)
  panels <- list()
  read <- function(kind) panels[[length(panels) + 1L]] <<- read_panel(kind)
  ns <- asNamespace("quillbrook")
  kinds <- c(draw_null_density = "density", draw_p_histogram = "p-values",
             draw_null_qq = "qq", draw_volcano = "volcano")
  for (f in names(kinds)) {
    suppressMessages(trace(f, exit = bquote(.(read)(.(kinds[[f]]))), where = ns, print = FALSE))
  }
  on.exit({
    for (f in names(kinds)) suppressMessages(untrace(f, where = ns))
    dev.off()
  })
  force(expr)
  panels
}

# The current panel, from its plot.new() on: text boxes (user units),
# titles (inches from the figure's edge, and the figure's size), points,
# lines and bars, in the order drawn.
read_panel <- function(kind) {
  dl <- display_list()
  from <- max(which(dl$name == "C_plot_new"))
  calls <- data.frame(name = dl$name, stringsAsFactors = FALSE)[seq_along(dl$name) >= from, , drop = FALSE]
  args <- dl$args[seq_along(dl$name) >= from]
  order <- seq_along(args)
  text <- do.call(rbind, lapply(order[calls$name == "C_text"], function(k) {
    a <- args[[k]]
    adj <- if (is.null(a[[3]])) c(0.5, NA) else a[[3]]
    ay <- if (length(adj) > 1L && !is.na(adj[2])) adj[2] else 0.5
    cex <- if (is.null(a[[7]])) 1 else a[[7]]
    font <- if (is.null(a[[9]])) par("font") else a[[9]]
    w <- strwidth(a[[2]], cex = cex, font = font)
    h <- strheight(a[[2]], cex = cex, font = font)
    x <- a[[1]]$x
    y <- a[[1]]$y
    data.frame(call = k, label = a[[2]], x = x, y = y, size = cex * par("cex"),
               left = x - adj[1] * w, right = x + (1 - adj[1]) * w,
               bottom = y - ay * h, top = y + (1 - ay) * h, stringsAsFactors = FALSE)
  }))
  if (is.null(text)) {
    text <- data.frame(call = integer(), label = character(), x = numeric(), y = numeric(),
                       size = numeric(), left = numeric(), right = numeric(), bottom = numeric(),
                       top = numeric(), stringsAsFactors = FALSE)
  }
  mai <- par("mai")
  pin <- par("pin")
  titles <- do.call(rbind, lapply(args[calls$name == "C_title"], function(a) {
    side <- which(!vapply(a[c(1, 3, 4)], is.null, TRUE))
    s <- a[[c(1, 3, 4)[side]]]
    cex <- if (side == 1L) a$cex.main else a$cex.lab
    font <- if (side == 1L) par("font.main") else par("font.lab")
    w <- strwidth(s, "inches", cex = cex, font = font)
    h <- strheight(s, "inches", cex = cex, font = font)
    centre <- if (side == 3L) mai[1] + pin[2] / 2 else mai[2] + pin[1] / 2
    # an axis title sits mgp[1] lines out in its margin, a title in the
    # middle of the top one: how far its far edge reaches, in inches
    line <- mai[1] / par("mar")[1]
    reach <- if (side == 1L) par("mar")[3] / 2 * line + h / 2 else par("mgp")[1] * line + 1.2 * h
    data.frame(what = c("main", "xlab", "ylab")[side], label = as.character(s), cex = cex,
               low = centre - w / 2, high = centre + w / 2,
               room = if (side == 3L) par("fin")[2] else par("fin")[1],
               reach = reach, margin = mai[c(3, 1, 2)[side]], stringsAsFactors = FALSE)
  }))
  list(kind = kind, calls = calls$name, args = args, text = text, titles = titles,
       usr = par("usr"), fig = par("fig"), cex = par("cex"), ps = par("ps"),
       in_per_x = pin[1] / diff(par("usr")[1:2]), in_per_y = pin[2] / diff(par("usr")[3:4]))
}

overlaps <- function(a, b) {
  a$left < b$right && b$left < a$right && a$bottom < b$top && b$bottom < a$top
}

# Whether points at (x, y) of radius r (user units across and up) touch box.
touches <- function(box, x, y, rx, ry) {
  x >= box$left - rx & x <= box$right + rx & y >= box$bottom - ry & y <= box$top + ry
}

# What every panel must hold: text inside the plot region and apart, titles
# inside the panel.
check_text_fits <- function(p, what) {
  tx <- p$text
  if (!is.null(tx)) {
    inside <- tx$left >= p$usr[1] & tx$right <= p$usr[2] & tx$bottom >= p$usr[3] & tx$top <= p$usr[4]
    expect_true(all(inside), label = paste(what, p$kind, "text outside the plot region:",
                                           paste(tx$label[!inside], collapse = ", ")))
    for (i in seq_len(nrow(tx))) for (j in seq_len(nrow(tx))) if (i < j) {
      expect_false(overlaps(tx[i, ], tx[j, ]), label = paste(what, p$kind, tx$label[i], tx$label[j]))
    }
  }
  t <- p$titles
  expect_true(all(t$low >= 0 & t$high <= t$room), label = paste(what, p$kind, "title cut:",
                                                                 paste(t$label, collapse = ", ")))
  expect_true(all(t$reach <= t$margin), label = paste(what, p$kind, "title out of its margin:",
                                                       paste(t$label, collapse = ", ")))
}

# A volcano panel: names joined to their points by a line that shows,
# points and lines clear of names and legend, the legend naming only what
# is drawn, and the names those of the top features in rank order.
# The floor line's legend: plain, or saying that the tail fit lies beyond.
floor_labels <- c("smallest attainable p-value", "resampling floor (tail fit beyond)")

check_volcano <- function(p, res, what, label = 10, all = FALSE) {
  calls <- p$calls
  v <- quillbrook:::volcano_panel(res, 0.05, label, attr(res, "resample")$statistic, all)
  first_points <- which(calls == "C_plotXY")[1]
  pts <- p$args[[first_points]][[1]]
  expect_identical(length(pts$x), nrow(v))
  radius <- 0.25 * p$cex * p$ps / 72   # pch 20, cex 1
  rx <- radius / p$in_per_x
  ry <- radius / p$in_per_y
  names <- p$text[p$text$label %in% v$name, ]
  legend <- p$text[!p$text$label %in% v$name, ]
  ranked <- v$name[order(v$rank, na.last = NA)]
  if (any(v$label)) expect_gte(nrow(names), 1, label = paste(what, "names shown"))
  expect_identical(sort(names$label), sort(head(ranked, nrow(names))), label = what)
  # every name has its line, from its point to just under the name, long
  # enough to see past the point
  leaders <- if (nrow(names)) p$args[[which(calls == "C_segments")[1]]] else list(0, 0, 0, 0)[0]
  for (k in seq_len(nrow(names))) {
    i <- match(names$label[k], v$name)
    hit <- which(leaders[[1]] == v$diff[i] & leaders[[2]] == v$logp[i])
    expect_length(hit, 1L)
    x1 <- leaders[[3]][hit]
    y1 <- leaders[[4]][hit]
    expect_true(x1 >= names$left[k] && x1 <= names$right[k], label = paste(what, names$label[k]))
    expect_true(y1 <= names$bottom[k] && names$bottom[k] - y1 < names$top[k] - names$bottom[k],
                label = paste(what, names$label[k]))
    expect_gt((y1 - v$logp[i]) * p$in_per_y - radius, 0.04)
  }
  for (k in seq_len(nrow(names))) {
    expect_false(any(touches(names[k, ], pts$x, pts$y, rx, ry)), label = paste(what, names$label[k]))
  }
  # lines to names cross no other name
  steps <- seq(0, 1, length.out = 50)
  for (k in seq_len(nrow(names))) {
    i <- match(names$label[k], v$name)
    hit <- which(leaders[[1]] == v$diff[i] & leaders[[2]] == v$logp[i])
    lx <- leaders[[1]][hit] * (1 - steps) + leaders[[3]][hit] * steps
    ly <- leaders[[2]][hit] * (1 - steps) + leaders[[4]][hit] * steps
    for (j in seq_len(nrow(names))[-k]) {
      expect_false(any(touches(names[j, ], lx, ly, 0, 0)),
                   label = paste(what, "line to", names$label[k], "crosses", names$label[j]))
    }
  }
  # the legend names what is drawn, and only that
  floor_y <- -log10(1 / (1 + attr(res, "resample")$n_null))
  drawn_h <- unlist(lapply(p$args[calls == "C_abline"], `[[`, 3))
  named_floor <- any(floor_labels %in% legend$label)
  if (nrow(legend)) {
    expect_identical(named_floor, isTRUE(any(abs(drawn_h - floor_y) < 1e-9)), label = what)
  }
  n_disc <- sum(v$discovery)
  expect_true(sprintf("discoveries at FDR 5%% (%s)", format(n_disc, big.mark = ",")) %in% legend$label ||
                n_disc == 0L || nrow(legend) == 0L, label = what)
  if (nrow(legend) == 0L) return(invisible())
  # the legend: its text, and the symbols and lines drawn after the names
  after <- seq_along(calls) > max(first_points, names$call)
  legend_parts <- p$args[after & calls %in% c("C_plotXY", "C_segments")]
  xs <- c(legend$left, legend$right, unlist(lapply(legend_parts, function(a) {
    if (is.list(a[[1]])) a[[1]]$x else c(a[[1]], a[[3]])
  })))
  box <- data.frame(left = min(xs), right = max(xs), bottom = min(legend$bottom), top = max(legend$top))
  expect_false(any(touches(box, pts$x, pts$y, rx, ry)), label = paste(what, "legend over points"))
  for (k in seq_len(nrow(names))) {
    expect_false(overlaps(names[k, ], box), label = paste(what, names$label[k], "legend"))
  }
  if (nrow(names)) {
    lx <- outer(leaders[[1]], 1 - steps) + outer(leaders[[3]], steps)
    ly <- outer(leaders[[2]], 1 - steps) + outer(leaders[[4]], steps)
    expect_false(any(touches(box, lx, ly, 0, 0)), label = paste(what, "line under the legend"))
  }
}

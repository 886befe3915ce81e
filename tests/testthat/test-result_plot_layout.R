# The figures' layout: panels and text fit the device whatever its size
# and fonts.

# A Q-Q panel: the dotted lines where the null's tail was fitted say so,
# on no point.
check_qq <- function(p, res, what) {
  lines <- quillbrook:::tail_lines(attr(res, "resample"))
  said <- p$text[p$text$label %in% c("tail fit beyond", "tail fit"), ]
  expect_identical(nrow(said) > 0L, length(lines) > 0L, label = paste(what, "tail lines said"))
  pts <- p$args[[which(p$calls == "C_plotXY")[1]]][[1]]
  radius <- 0.25 * p$cex * 0.6 * p$ps / 72
  for (k in seq_len(nrow(said))) {
    expect_false(any(touches(said[k, ], pts$x, pts$y, radius / p$in_per_x, radius / p$in_per_y)),
                 label = paste(what, "tail label over points"))
  }
}

# A histogram panel: its legend above every bar, curve and line beneath it.
check_bars <- function(p, what) {
  calls <- p$calls
  rects <- which(calls == "C_rect")
  bars <- p$args[[rects[1]]]
  lg <- p$text
  if (nrow(lg) == 0L) return(invisible())
  parts <- p$args[seq_along(calls) %in% c(rects[-1], which(calls == "C_segments"))]
  xs <- c(lg$left, lg$right, unlist(lapply(parts, function(a) c(a[[1]], a[[3]]))))
  box <- data.frame(left = min(xs), right = max(xs), bottom = min(lg$bottom), top = max(lg$top))
  under <- bars[[3]] >= box$left & bars[[1]] <= box$right
  expect_true(all(bars[[4]][under] < box$bottom), label = paste(what, p$kind))
  for (cv in p$args[calls == "C_plotXY"]) {
    xy <- cv[[1]]
    expect_false(any(touches(box, xy$x, xy$y, 0, 0)), label = paste(what, p$kind, "curve"))
  }
  for (h in unlist(lapply(p$args[calls == "C_abline"], `[[`, 3))) {
    expect_lt(h, box$bottom, label = paste(what, p$kind, "line"))
  }
}

test_that("figures fit the device whatever its size and fonts", {
  # golub: many top genes share the smallest attainable p-value; chiaretti:
  # three classes; a linear model with one tested coefficient
  set.seed(1)
  welch <- resample_welch(golub, golub_class, nsim = 40, progress = FALSE)
  set.seed(2)
  oneway <- resample_oneway(chiaretti, chiaretti_class, nsim = 20, progress = FALSE)
  set.seed(3)
  samples <- data.frame(batch = rep(c("b1", "b2"), each = 6), group = rep(c("control", "treated"), 6))
  x <- matrix(rnorm(500 * 12), 500, dimnames = list(sprintf("feature_%03d", 1:500), NULL))
  x[1:20, samples$group == "treated"] <- x[1:20, samples$group == "treated"] + 2
  lm_res <- resample_lm(x, ~ batch + group, data = samples, nsim = 40, progress = FALSE)
  runs <- list(list(res = welch, which = 1:4), list(res = welch, which = 4),
               list(res = oneway, which = 1:3), list(res = lm_res, which = 1:4))
  # R's default, the vignette's 7 x 7 in at 72 dpi, 7 x 5 in at 96 dpi, and
  # a small one. A 15 point device draws every text a quarter larger than
  # the layout's sizes assume, as a font wider than this machine's would:
  # the layout must measure, not trust the fonts installed here.
  devices <- list(c(480, 480, 72), c(504, 504, 72), c(672, 480, 96), c(300, 300, 72))
  families <- c("sans", "serif", "mono", "DejaVu Sans Mono")
  for (family in families) for (ps in c(12, 15)) for (d in devices) for (run in runs) {
    what <- sprintf("%s %g pt %dx%d, which = %s", family, ps, d[1], d[2], deparse(run$which))
    panels <- panels_drawn(plot(run$res, which = run$which), d[1], d[2], family, d[3], ps)
    expect_identical(vapply(panels, `[[`, "", "kind"),
                     c("density", "p-values", "qq", "volcano")[run$which], label = what)
    # the panels tile the device: no cell left empty, none shared
    figs <- t(vapply(panels, `[[`, numeric(4), "fig"))
    expect_equal(sum((figs[, 2] - figs[, 1]) * (figs[, 4] - figs[, 3])), 1, label = what)
    for (i in seq_along(panels)) for (j in seq_along(panels)) if (i < j) {
      apart <- figs[i, 2] <= figs[j, 1] || figs[j, 2] <= figs[i, 1] ||
        figs[i, 4] <= figs[j, 3] || figs[j, 4] <= figs[i, 3]
      expect_true(apart, label = what)
    }
    # titles, and axis titles, at one size in every panel (shortened ones
    # aside, which are at the smallest)
    titles <- do.call(rbind, lapply(panels, `[[`, "titles"))
    for (kind in list("main", c("xlab", "ylab"))) {
      sizes <- titles$cex[titles$what %in% kind & !grepl("\\.\\.\\.$", titles$label)]
      expect_lt(diff(range(sizes)), 1e-9, label = paste(what, kind[1], "sizes differ"))
    }
    for (p in panels) {
      check_text_fits(p, what)
      if (p$kind == "volcano") check_volcano(p, run$res, what)
      if (p$kind == "qq") check_qq(p, run$res, what)
      if (p$kind %in% c("density", "p-values")) check_bars(p, what)
    }
  }
})

test_that("text grows with the device and the panels' layout fits their number", {
  res <- welch_fixture()
  small <- panels_drawn(plot(res, which = c(1, 4)), 480, 480)
  large <- panels_drawn(plot(res, which = c(1, 4)), 800, 800)
  for (k in 1:2) {
    expect_equal(large[[k]]$cex / small[[k]]$cex, 800 / 480)
    expect_equal(max(large[[k]]$text$size) / max(small[[k]]$text$size), 800 / 480, tolerance = 0.15)
  }
  # at 300 dpi the same inches hold the same layout as at 72
  print <- panels_drawn(plot(res, which = 1:4), 480 / 72 * 300, 480 / 72 * 300, res = 300)
  expect_equal(print[[1]]$cex, 0.83)
  cases <- list(
    list(n = 1, din = c(7, 7), cells = matrix(1L)),
    list(n = 2, din = c(7, 7), cells = matrix(1:2, 1)),
    list(n = 2, din = c(5, 9), cells = matrix(1:2, 2)),
    list(n = 3, din = c(7, 7), cells = matrix(c(1L, 2L, 3L, 3L), 2, byrow = TRUE)),
    list(n = 3, din = c(12, 4), cells = matrix(1:3, 1)),
    list(n = 3, din = c(4, 12), cells = matrix(1:3, 3)),
    list(n = 4, din = c(7, 5), cells = matrix(1:4, 2, byrow = TRUE)),
    list(n = 4, din = c(16, 4), cells = matrix(1:4, 1)))
  for (case in cases) {
    expect_identical(quillbrook:::panel_grid(case$n, case$din), case$cells,
                     label = sprintf("%d panels on %s in", case$n, paste(case$din, collapse = " x ")))
  }
})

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

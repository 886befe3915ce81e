#' Print, summarise and plot gene-set tests
#'
#' `print()` says what was tested and on how many rotations, how the sets
#' were given and what was dropped, and lists the sets of smallest
#' `p.value`. `summary()` counts the sets called at each false discovery
#' rate, for each kind of test (each kind's p-values adjusted by
#' Benjamini-Hochberg). `plot()` draws one set's members among all
#' features (a barcode, as limma's `barcodeplot()`): the density of every
#' feature's moderated t in grey, the set's members as bars along the top
#' (red up, blue down) and their own density.
#'
#' @param x,object A result of [resample_sets()].
#' @param n The number of sets listed.
#' @param fdr False discovery rates at which sets are counted.
#' @param set The set plotted: its name or row number in `x`.
#' @param ... Passed to `print()` of the table, or to [plot()] of the
#'   densities.
#' @return `print()` and `plot()` return `x` invisibly; `summary()` an
#'   object of class `summary.quillbrook_sets` with `calls`, sets called
#'   by kind and false discovery rate, printed as a table.
#' @name quillbrook_sets
#' @examples
#' set.seed(1)
#' x <- matrix(rnorm(500 * 8), 500, dimnames = list(sprintf("g%d", 1:500), NULL))
#' grp <- factor(rep(c("A", "B"), each = 4))
#' x[1:20, grp == "B"] <- x[1:20, grp == "B"] + 1
#' res <- resample_sets(x, list(shifted = 1:30, other = 101:140), ~ grp, nsim = 499)
#' summary(res)
#' plot(res, "shifted")
NULL

# a result that still has its record (a subset or a plain data frame has
# lost it)
sets_report <- function(x) {
  info <- attr(x, "resample")
  if (is.null(info) || !identical(rownames(x), names(info$members))) NULL else info
}

sets_lines <- function(x, info) {
  s <- info$sets
  from <- switch(s$from, list = "a list", `data frame` = "a data frame",
                 GeneSetCollection = "a GeneSetCollection")
  left <- if (length(s$excluded)) sprintf("; %d set%s left out by size", length(s$excluded),
                                          if (length(s$excluded) == 1L) "" else "s")
  c(info$title,
    sprintf("%d set%s given as %s, %s rotations; %d member%s not in x dropped, %d without a test%s.",
            nrow(x), if (nrow(x) == 1L) "" else "s", from, format(info$nsim, big.mark = ","),
            s$dropped, if (s$dropped == 1L) "" else "s", s$untested, left %||% ""))
}

#' @rdname quillbrook_sets
#' @export
print.quillbrook_sets <- function(x, n = 10, ...) {
  info <- sets_report(x)
  table <- x
  class(table) <- "data.frame"
  attr(table, "resample") <- NULL
  if (is.null(info)) {
    print(table, ...)
    return(invisible(x))
  }
  width <- getOption("width")
  cat(wrap_lines(sets_lines(x, info), width), sep = "\n")
  n <- min(check_count(n, "n", call = environment()), nrow(x))
  if (n > 0L) {
    ord <- order(x$p.value, -abs(x$mean.t))[seq_len(n)]
    cat(sprintf("\nThe %d set%s of smallest p.value:\n", n, if (n == 1L) "" else "s"))
    print(table[ord, , drop = FALSE], digits = 3, ...)
  }
  floor <- 1 / (1 + info$nsim)
  past <- sum(x$p.value < floor)
  if (past) {
    cat(wrap_lines(sprintf("%d p.value%s below the floor 1 / (1 + nsim) = %s, from the tail fit.",
                           past, if (past == 1L) "" else "s", format(signif(floor, 2))), width),
        sep = "\n")
  }
  at_floor <- sum(x$p.value == floor)
  if (at_floor) {
    cat(wrap_lines(sprintf("%d p.value%s at the floor without a tail fit: more rotations (nsim) would rank %s.",
                           at_floor, if (at_floor == 1L) "" else "s",
                           if (at_floor == 1L) "it" else "them"), width), sep = "\n")
  }
  invisible(x)
}

#' @rdname quillbrook_sets
#' @export
summary.quillbrook_sets <- function(object, fdr = c(0.01, 0.05, 0.1), ...) {
  info <- sets_report(object)
  if (is.null(info)) {
    abort("{.arg object} has lost the record of its run; summarise the full result of {.fn resample_sets}.",
          class = "print")
  }
  if (!is.numeric(fdr) || length(fdr) == 0L || anyNA(fdr) || any(fdr < 0 | fdr > 1)) {
    abort("{.arg fdr} must hold false discovery rates between 0 and 1.", class = "print")
  }
  adj <- lapply(object[c("p.value", "p.mixed", "p.competitive")], stats::p.adjust, method = "BH")
  up <- object$direction == "up"
  count <- function(p, a, keep = TRUE) sum(p <= a & keep)
  calls <- t(vapply(fdr, function(a) {
    c(up = count(adj$p.value, a, up), down = count(adj$p.value, a, !up),
      mixed = count(adj$p.mixed, a), competitive = count(adj$p.competitive, a))
  }, numeric(4)))
  rownames(calls) <- format(fdr)
  structure(list(lines = sets_lines(object, info), calls = calls), class = "summary.quillbrook_sets")
}

#' @export
print.summary.quillbrook_sets <- function(x, ...) {
  cat(wrap_lines(x$lines, getOption("width")), sep = "\n")
  cat("\n", wrap_lines(paste("Sets called at each false discovery rate (BH): self-contained",
                              "by direction, mixed and competitive."), getOption("width")),
      sep = "")
  cat("\n")
  print(x$calls)
  invisible(x)
}

#' @rdname quillbrook_sets
#' @export
plot.quillbrook_sets <- function(x, set = 1L, ...) {
  info <- sets_report(x)
  if (is.null(info)) {
    abort("{.arg x} has lost the record of its run; plot the full result of {.fn resample_sets}.",
          class = "plot")
  }
  at <- if (is.character(set) && length(set) == 1L) match(set, rownames(x))
        else if (is.numeric(set) && length(set) == 1L && set == trunc(set) && set >= 1) set
  if (length(at) != 1L || is.na(at) || at > nrow(x)) {
    abort("{.arg set} must be one set's name or row number in {.arg x}.", class = "plot")
  }
  t_all <- info$statistic
  tm <- t_all[info$members[[at]]]
  d_all <- stats::density(t_all)
  d_set <- if (length(tm) > 1L) stats::density(tm, bw = d_all$bw)
  top <- max(d_all$y, d_set$y)
  # the bars take the top fifth, above the densities
  ylim <- c(0, top * 1.3)
  op <- graphics::par(mar = c(4.2, 4.2, 3.4, 1))
  on.exit(graphics::par(op))
  graphics::plot(d_all$x, d_all$y, type = "n", ylim = ylim, xlim = range(d_all$x, tm),
                 xlab = "Moderated t", ylab = "Density", main = "", yaxs = "i", yaxt = "n", ...)
  ticks <- pretty(c(0, top))
  graphics::axis(2, at = ticks[ticks <= top])
  graphics::mtext("members", side = 2, at = top * 1.165, line = 0.6, cex = 0.8, las = 0)
  graphics::polygon(d_all$x, d_all$y, col = "grey88", border = "grey55")
  graphics::abline(v = 0, lty = 3, col = "grey40")
  graphics::rect(graphics::par("usr")[1L], top * 1.06, graphics::par("usr")[2L], top * 1.27,
                 col = "white", border = "grey75")
  graphics::segments(tm, top * 1.08, tm, top * 1.25, col = ifelse(tm >= 0, "#B2182B", "#2166AC"))
  if (!is.null(d_set)) graphics::lines(d_set$x, d_set$y, lwd = 2, col = "black")
  r <- x[at, ]
  sub <- sprintf("%d features, mean t %.2f (%s), p = %s, competitive p = %s", r$size,
                 r$mean.t, r$direction, format(signif(r$p.value, 2)),
                 format(signif(r$p.competitive, 2)))
  # long names and wide fonts shrink to the figure's width: centred on the
  # plot region, a line has twice its right half's room
  wide <- (graphics::par("pin")[1L] + 2 * graphics::par("mai")[4L]) * 0.96
  fit <- function(text, cex, font = 1) {
    min(cex, cex * wide / graphics::strwidth(text, "inches", cex = cex, font = font))
  }
  graphics::mtext(rownames(x)[at], side = 3, line = 2, font = 2,
                  cex = fit(rownames(x)[at], 1.2, font = 2))
  graphics::mtext(sub, side = 3, line = 0.6, cex = fit(sub, 0.85))
  graphics::legend("topright", inset = c(0.01, 0.24), bty = "n", cex = 0.85,
                   legend = c("all features", "the set's members"), lwd = c(8, 2),
                   col = c("grey88", "black"))
  invisible(x)
}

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

# Rows of a run, in their order: `n` (NULL for all) of them under a line
# that says whose rows they are.
print_part <- function(x, info, n = NULL, ...) {
  if (!is.null(n) && (!is.numeric(n) || length(n) != 1L || is.na(n) || n < 0)) {
    abort("{.arg n} must be a number of rows to show, at least 0.", class = "print")
  }
  shown <- if (is.null(n)) nrow(x) else min(nrow(x), n)
  head <- sprintf("%s of the %s features of a run: %s", fmt_count(nrow(x)),
                  fmt_count(info$features), info$title %||% "tests with a resampled null")
  cat(wrap_lines(head), sep = "\n")
  print(unclass_test(x)[seq_len(shown), , drop = FALSE], ...)
  more <- nrow(x) - shown
  if (more > 0L) cat(sprintf("... and %s more row%s\n", fmt_count(more), if (more == 1L) "" else "s"))
  invisible(x)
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

# Rows of the top features: by p-value, ties by the size of the statistic
# that gave the p-value.
top_order <- function(x, n, stat, call = parent.frame()) {
  if (!is.numeric(n) || length(n) != 1L || is.na(n) || n < 0) {
    abort("{.arg n} must be a number of features to show, at least 0.", class = "print", call = call)
  }
  ord <- order(x$p.value, -abs(x[[stat]]), seq_len(nrow(x)), na.last = NA)
  ord[seq_len(min(n, length(ord)))]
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

# Columns of a top table in the order they are left out when it is wider
# than the console: what the result holds besides the report (spreads,
# degrees of freedom), the classical statistic beside the moderated one,
# the interval, the estimates of several contrasts (last first), q-values
# and, last, the columns the user added (an annotation they chose to see),
# the last added first. The effect, the statistic that gave the p-values
# and the p-values stay.
drop_order <- function(top, info) {
  stat <- info$statistic
  keep <- c("diff", "estimate", stat, "p.value", "p.adjusted", "p.fwer")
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

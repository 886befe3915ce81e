#' Each contrast of a several-contrast run on its own
#'
#' A run of [resample_lm()] with several contrasts F-tests them together;
#' it also tests each contrast alone, with its own moderated t, whose
#' p-value comes from the resampled null of that t on the same fit,
#' moderation and replicates as the F (the run's seed is replayed for each
#' contrast, so the tests are as reproducible as the F and the same on any
#' parallel plan). `contrast_tests(res, "B")` is that contrast's result, as
#' limma's `topTable(coef = "B")` gives it, and as `resample_lm()` with
#' that contrast alone and the same `var_group` gives it; `contrast_tests(res)`
#' is the F's result itself, as `topTable(coef = NULL)`. `contrast_table()`
#' sets every contrast's columns side by side, then the F's.
#'
#' With `threshold` given to [resample_lm()], each contrast's p-values are
#' those of its test of |effect| > `threshold` (see there).
#'
#' @param result A result of [resample_lm()] with several contrasts (for
#'   `contrast_tests()`, any result of it).
#' @param contrast The contrast: its name (a column of the model matrix or
#'   of `contrast`) or position; `NULL` for the F test.
#' @return `contrast_tests()`: a result (class `quillbrook_test`) with
#'   columns `estimate`, `t`, `t.moderated` (with `moderate = TRUE`),
#'   `conf.low`, `conf.high`, `p.value` and `p.adjusted`, whose record is
#'   the run's with that contrast alone. `contrast_table()`: a data frame
#'   with, for each contrast `c`, columns `estimate.c`, `t.moderated.c` (or
#'   `t.c`), `p.value.c` and `p.adjusted.c`, then the F's `F.moderated` (or
#'   `F`), `p.value` and `p.adjusted`.
#' @seealso [decide_tests()] for the features each contrast finds.
#' @examples
#' set.seed(1)
#' samples <- data.frame(group = rep(c("A", "B", "C"), each = 4))
#' x <- matrix(rnorm(300 * 12), nrow = 300,
#'             dimnames = list(sprintf("gene%03d", 1:300), NULL))
#' x[1:15, samples$group == "B"] <- x[1:15, samples$group == "B"] + 2
#' res <- resample_lm(x, ~ group, coef = 2:3, data = samples, nsim = 50)
#' contrast_tests(res, "groupB")
#' head(contrast_table(res))
#' @export
contrast_tests <- function(result, contrast = NULL) {
  info <- check_lm_result(result)
  if (is.null(contrast)) return(result)
  names_c <- colnames(info$contrasts)
  j <- contrast_index(contrast, names_c)
  if (length(names_c) == 1L) return(result)
  if (is.null(info$by_contrast)) abort_no_contrast_tests()
  part <- info$by_contrast[[j]]
  out <- part$columns
  one <- info
  # what only the F of the contrasts together tests
  one$by_contrast <- NULL
  one$contrast_rank <- NULL
  one$contrasts <- info$contrasts[, j, drop = FALSE]
  one$statistic <- if (isTRUE(info$moderate)) "t.moderated" else "t"
  one$title <- lm_title(one$statistic, names_c[j])
  one$tail <- part$tail
  one$null_sample <- part$null_sample
  one$contrast_of <- names_c
  attr(out, "resample") <- one
  class(out) <- c("quillbrook_test", "data.frame")
  out
}

#' @rdname contrast_tests
#' @export
contrast_table <- function(result) {
  info <- check_lm_result(result, several = TRUE)
  stat <- if (isTRUE(info$moderate)) "t.moderated" else "t"
  at <- feature_rows(result, info, call = environment())$at
  cols <- lapply(names(info$by_contrast), function(name) {
    c <- info$by_contrast[[name]]$columns[at, c("estimate", stat, "p.value", "p.adjusted"), drop = FALSE]
    names(c) <- paste(names(c), name, sep = ".")
    c
  })
  f <- unclass_test(result)[c(if (isTRUE(info$moderate)) "F.moderated" else "F", "p.value",
                              "p.adjusted")]
  out <- do.call(cbind, c(cols, list(f)))
  rownames(out) <- rownames(result)
  out
}

#' Up, down or not significant: each feature in each contrast
#'
#' As limma's `decideTests(method = "separate")`: a feature is called up
#' (`1`) or down (`-1`) in a contrast when its p-value in that contrast,
#' adjusted over the features, is at most `p_max`, and not significant
#' (`0`) otherwise; `NA` where a feature has no p-value. For a run of
#' [resample_lm()] with several contrasts the p-values are each contrast's
#' own (see [contrast_tests()]); for a run with one contrast, or of
#' [resample_welch()], those of the result. `summary()` counts the calls
#' of each contrast, as limma's `summary(decideTests())` does.
#'
#' @param result A result of [resample_lm()], [resample_welch()] or
#'   [resample_oneway()] (an F has no direction: its calls are `1` or `0`).
#' @param p_max The largest adjusted p-value called significant.
#' @param adjust How the p-values are adjusted over the features: a method
#'   of [stats::p.adjust()], `"BH"` by default.
#' @param object,x A result of `decide_tests()`.
#' @param ... Unused.
#' @return An integer matrix of class `quillbrook_decisions`, features x
#'   contrasts, with the cut and the adjustment as attributes; `summary()`
#'   a table of the counts with rows `Down`, `NotSig` and `Up`.
#' @examples
#' set.seed(1)
#' samples <- data.frame(group = rep(c("A", "B", "C"), each = 4))
#' x <- matrix(rnorm(300 * 12), nrow = 300)
#' x[1:15, samples$group == "B"] <- x[1:15, samples$group == "B"] + 2
#' res <- resample_lm(x, ~ group, coef = 2:3, data = samples, nsim = 50)
#' summary(decide_tests(res))
#' @export
decide_tests <- function(result, p_max = 0.05, adjust = "BH") {
  info <- attr(result, "resample")
  if (!inherits(result, "quillbrook_test") || is.null(info)) {
    abort(c("{.arg result} must be a whole result of a quillbrook test.",
            x = "It is {.obj_type_friendly {result}}."), class = "argument")
  }
  if (!is.numeric(p_max) || length(p_max) != 1L || is.na(p_max) || p_max < 0 || p_max > 1) {
    abort("{.arg p_max} must be a single adjusted p-value between 0 and 1.", class = "argument")
  }
  if (!is.character(adjust) || length(adjust) != 1L || !adjust %in% stats::p.adjust.methods) {
    abort(c("{.arg adjust} must be a method of {.fn p.adjust}.",
            i = "One of {.val {stats::p.adjust.methods}}."), class = "argument")
  }
  parts <- if (!is.null(info$by_contrast)) lapply(info$by_contrast, `[[`, "columns")
           else stats::setNames(list(result), contrast_label(info))
  calls <- vapply(parts, function(cols) {
    p <- stats::p.adjust(cols$p.value, method = adjust)
    effect <- cols$estimate %||% cols$diff %||% rep(1, nrow(cols))
    as.integer(ifelse(p <= p_max, sign(effect), 0L))
  }, integer(nrow(result)))
  calls <- matrix(calls, nrow = nrow(result), dimnames = list(rownames(result), names(parts)))
  structure(calls, p_max = p_max, adjust = adjust, class = "quillbrook_decisions")
}

# The name of a result's one column of calls: its contrast, or for an F
# of the classes its statistic.
contrast_label <- function(info) {
  name <- colnames(info$contrasts)
  if (length(name) == 1L) name else info$statistic %||% "effect"
}

#' @rdname decide_tests
#' @export
summary.quillbrook_decisions <- function(object, ...) {
  counts <- apply(unclass(object), 2L, function(v) {
    c(Down = sum(v == -1L, na.rm = TRUE), NotSig = sum(v == 0L, na.rm = TRUE),
      Up = sum(v == 1L, na.rm = TRUE))
  })
  counts <- matrix(counts, nrow = 3L, dimnames = list(c("Down", "NotSig", "Up"), colnames(object)))
  as.table(counts)
}

#' @rdname decide_tests
#' @export
print.quillbrook_decisions <- function(x, ...) {
  cat(sprintf("Calls at adjusted p <= %s (%s), each contrast separately\n",
              format(attr(x, "p_max")), attr(x, "adjust")))
  print(summary(x))
  invisible(x)
}

# The record of a whole result of resample_lm(), checked.
check_lm_result <- function(result, several = FALSE, call = parent.frame()) {
  info <- attr(result, "resample")
  if (!inherits(result, "quillbrook_test") || is.null(info) || is.null(info$design)) {
    abort(c("{.arg result} must be a whole result of {.fn resample_lm}.",
            x = "It is {.obj_type_friendly {result}}{if (inherits(result, 'data.frame')) ' without the run\\'s record' else ''}."),
          class = "argument", call = call)
  }
  if (several && is.null(info$by_contrast) && NCOL(info$contrasts) > 1L) abort_no_contrast_tests(call)
  if (several && is.null(info$by_contrast)) {
    abort(c("{.arg result} tests one contrast: it is its own table.",
            i = "Several contrasts come from {.code coef} or {.code contrast} with more than one."),
          class = "argument", call = call)
  }
  info
}

contrast_index <- function(contrast, names, arg = "contrast", call = parent.frame()) {
  j <- if (is.character(contrast) && length(contrast) == 1L) match(contrast, names)
       else if (is.numeric(contrast) && length(contrast) == 1L && contrast == round(contrast)) {
         if (contrast >= 1 && contrast <= length(names)) as.integer(contrast) else NA_integer_
       } else NA_integer_
  if (is.na(j)) {
    abort(c("{.arg {arg}} must be the name or position of one contrast of the run.",
            i = "The run's contrasts: {.val {names}}."), class = "contrast", call = call)
  }
  j
}

# A several-contrast run on the rotation null tests their F alone.
abort_no_contrast_tests <- function(call = parent.frame()) {
  abort(c("{.arg result} has no test of each contrast on its own.",
          i = "Each contrast's own t is tested on the residual null: run with {.code null = \"residual\"}."),
        class = "contrast", call = call)
}

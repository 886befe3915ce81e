#' The top table of a result, as limma's topTable() gives it
#'
#' The features of a result of [resample_welch()], [resample_oneway()] or
#' [resample_lm()] in order of evidence, with their average value, the
#' feature annotation of the container they came from and columns named
#' the same whichever test made them, as limma's `topTable()` names them.
#'
#' @section The effect and its sign:
#' Every effect the package reports is a contrast, named in the result's
#' record and in the header of its print: `diff` of [resample_welch()] is
#' the mean of the second group minus that of the first (the first level
#' of `factor(group)` is the reference), which is the coefficient limma's
#' `lmFit()` and [resample_lm()] estimate for `~ group`; for `group` with
#' levels `ALL` and `AML` it is `"AML - ALL"`. [resample_lm()]'s `estimate`
#' is the tested coefficient or contrast, named by it. `top_table()` calls
#' either `logFC` and gives the contrast's name in its attribute
#' `"contrast"`.
#'
#' @param res A result of [resample_welch()], [resample_oneway()] or
#'   [resample_lm()], with its record (the attribute `"resample"`).
#' @param n The number of features to give (at most); `Inf` for all.
#' @param sort_by `"p"` (the default: by p-value, ties by the size of the
#'   statistic and then in row order, as `print()` orders them), `"t"` or
#'   `"F"` (by the size of the statistic that gave the p-values),
#'   `"logFC"` (by the size of the effect), `"AveExpr"` (largest first) or
#'   `"none"` (the order of the features in the data).
#' @param p_max Only features whose adjusted p-value (`adj.P.Val`) is at
#'   most `p_max`, as `topTable(p.value =)`; with 1 (the default) every
#'   feature, those without a p-value last.
#' @param annotation The columns of the feature annotation to give:
#'   `TRUE` (the default) all of them, `FALSE` none, or their names. The
#'   annotation is that of the container the test was run on: `rowData()`
#'   of a `SummarizedExperiment`, `fData()` of an `ExpressionSet`, `genes`
#'   of an `EList` or `DGEList`; a matrix has none.
#' @param ... Nothing else: any other argument is an error.
#' @param number limma's name for `n`: give one of them.
#' @param coef For a run of [resample_lm()] with several contrasts, the
#'   contrast whose table to give (its name or position), as
#'   `topTable(coef =)`: the table of [`contrast_tests(res, coef)`][contrast_tests()].
#'   `NULL` (the default) gives the result's own table (for several
#'   contrasts, that of their F test).
#' @return A data frame, one row per feature given (row names those of the
#'   result), with the annotation columns chosen, any column added to the
#'   result by its user, and then for results with one effect per feature
#'   (two groups, or one coefficient or contrast of [resample_lm()])
#'   `logFC` (the effect), `CI.L` and `CI.R` (its interval, where the
#'   result has one), `AveExpr` (the feature's mean of the values tested,
#'   log-CPM for counts), `t` (the statistic that gave the p-values: the
#'   moderated t of a moderated test), `P.Value` and `adj.P.Val`
#'   (Benjamini-Hochberg); for F tests the estimates of the contrasts
#'   (where the result has them), `AveExpr`, `F`, `P.Value` and
#'   `adj.P.Val`. Its attribute `"contrast"` names the effect (`NULL` for
#'   an F test).
#' @seealso [tidy()][tidy.quillbrook_test] and
#'   [glance()][glance.quillbrook_test] for the \pkg{broom} forms of a
#'   result.
#' @examples
#' set.seed(1)
#' res <- resample_welch(golub[1:500, ], golub_class, nsim = 20)
#' attr(top_table(res, n = 5), "contrast")
#' top_table(res, n = 5)
#' top_table(res, sort_by = "logFC", p_max = 0.05, n = 3)
#' @export
top_table <- function(res, n = 10, sort_by = "p", p_max = 1, annotation = TRUE, ...,
                      number = NULL, coef = NULL) {
  check_no_dots(...)
  info <- table_record(res)
  # limma's names for the same choices, so that a topTable() call carries over
  if (!is.null(number)) {
    if (!missing(n)) abort("Give {.arg n} or {.arg number} (limma's name for it), not both.", class = "print")
    n <- number
  }
  if (!is.null(coef)) {
    res <- contrast_of_table(res, info, coef)
    info <- attr(res, "resample")
  }
  if (!is.numeric(n) || length(n) != 1L || is.na(n) || n < 0) {
    abort("{.arg n} must be a number of features to give, at least 0 ({.code Inf} for all).",
          class = "print")
  }
  orders <- c("p", "t", "F", "logFC", "AveExpr", "none")
  if (!is.character(sort_by) || length(sort_by) != 1L || !sort_by %in% orders) {
    abort("{.arg sort_by} must be one of {.or {.val {orders}}}.", class = "print")
  }
  if (!is.numeric(p_max) || length(p_max) != 1L || is.na(p_max) || p_max < 0) {
    abort("{.arg p_max} must be one number, at least 0: the largest adjusted p-value to give.",
          class = "print")
  }
  tab <- result_table(res, info, annotation)
  one <- "logFC" %in% names(tab)
  if (sort_by == "logFC" && !one) {
    abort(c("{.code sort_by = \"logFC\"} needs one effect per feature.",
            x = no_effect_reason(info)), class = "print")
  }
  size <- -abs(res[[info$statistic]])
  row <- seq_len(nrow(tab))
  ord <- switch(sort_by,
    p = order(tab$P.Value, size, row),
    t = , F = order(size, row),
    logFC = order(-abs(tab$logFC), row),
    AveExpr = order(-tab$AveExpr, row),
    none = row)
  # as topTable(): features without a p-value stay (last) unless p_max filters
  if (p_max < 1) ord <- ord[which(tab$adj.P.Val[ord] <= p_max)]
  out <- tab[ord[seq_len(min(n, length(ord)))], , drop = FALSE]
  attr(out, "contrast") <- attr(tab, "contrast")
  out
}

# The result of one contrast `coef` of a run, for top_table(coef =); a
# part of the run keeps its rows.
contrast_of_table <- function(res, info, coef, call = parent.frame()) {
  if (!has_design(info)) {
    abort(c("{.arg coef} chooses one contrast of a {.fn resample_lm} run; {.arg res} is not one.",
            i = "Leave {.arg coef} out: {.code top_table(res)} is its table."), class = "print", call = call)
  }
  contrast_index(coef, colnames(info$contrasts), arg = "coef", call = call)
  out <- contrast_tests(res, coef)
  if (nrow(out) != nrow(res)) out <- out[feature_rows(res, info, call)$at, , drop = FALSE]
  out
}

# The result's record, or an error saying why there is none to read.
table_record <- function(res, call = parent.frame()) {
  info <- attr(res, "resample")
  if (!is.data.frame(res) || !is_report(res, info)) {
    abort(c("{.arg res} must be a result of {.fn resample_welch}, {.fn resample_oneway} or {.fn resample_lm} with its record.",
            x = if (is.data.frame(res)) "It has no record of its run ({.fn as.data.frame} drops it)."
                else "It is {.obj_type_friendly {res}}."),
          class = "print", call = call)
  }
  info
}

check_no_dots <- function(..., call = parent.frame()) {
  if (...length()) {
    nm <- names(list(...)) %||% rep("", ...length())
    shown <- ifelse(nzchar(nm), nm, "(unnamed)")
    abort("Unknown argument{?s}: {.val {shown}}.", class = "print", call = call)
  }
}

# Every feature of `res` in its order, with the table's columns (see
# top_table()).
result_table <- function(res, info, annotation, call = parent.frame()) {
  feat <- feature_rows(res, info, call)
  ann <- choose_annotation(feat$annotation, annotation, call)
  df <- as.data.frame(unclass_test(res))
  user <- df[setdiff(names(df), own_columns(info))]
  effect <- effect_column(res, info)
  stat <- if (startsWith(info$statistic, "F")) "F" else "t"
  cols <- if (!is.null(effect)) {
    c(list(logFC = df[[effect]]),
      if (all(c("conf.low", "conf.high") %in% names(df))) list(CI.L = df$conf.low, CI.R = df$conf.high))
  } else df[intersect(colnames(info$contrasts), names(df))]
  cols <- c(cols, list(AveExpr = feat$AveExpr))
  cols[[stat]] <- df[[info$statistic]]
  cols <- c(cols, list(P.Value = df$p.value, adj.P.Val = df$p.adjusted))
  # a joint null's family-wise p-values, after limma's columns
  if (!is.null(df$p.fwer)) cols$p.fwer <- df$p.fwer
  out <- data.frame(cols, check.names = FALSE)
  if (length(user)) out <- cbind(user, out)
  if (!is.null(ann)) {
    clash <- names(ann) %in% names(out)
    names(ann)[clash] <- paste0("annotation.", names(ann)[clash])
    out <- cbind(ann, out)
  }
  rownames(out) <- rownames(res)
  attr(out, "contrast") <- if (!is.null(effect)) result_contrast(info)
  out
}

choose_annotation <- function(ann, annotation, call) {
  if (isFALSE(annotation)) return(NULL)
  if (isTRUE(annotation)) return(ann)
  if (!is.character(annotation) || anyNA(annotation)) {
    abort("{.arg annotation} must be {.code TRUE}, {.code FALSE} or names of annotation columns.",
          class = "print", call = call)
  }
  missing <- setdiff(annotation, names(ann))
  if (length(missing)) {
    abort(c("{.arg annotation} must name columns of the features' annotation.",
            x = "There is no column {.val {missing}}.",
            i = if (is.null(ann)) "The data of the run had no feature annotation."
                else "Columns: {.val {names(ann)}}."), class = "print", call = call)
  }
  ann[annotation]
}

#' Tidy forms of a result, for broom users
#'
#' `tidy()` gives a result of [resample_welch()], [resample_oneway()] or
#' [resample_lm()] as a data frame of one row per feature with the column
#' names \pkg{broom} uses; `glance()` gives the run in one row. Both are
#' methods of the \pkg{generics} package's functions, which \pkg{broom}
#' re-exports.
#'
#' @param x A result of [resample_welch()], [resample_oneway()] or
#'   [resample_lm()], with its record.
#' @param fdr For `glance()`, the false discovery rate at which it counts
#'   discoveries.
#' @param ... Nothing else: any other argument is an error.
#' @return `tidy()`: a data frame with one row per feature in the order of
#'   the data: `feature` (the row name), then for results with one effect
#'   per feature `term` (the contrast, such as `"AML - ALL"`; see
#'   [top_table()] for the sign), `estimate`, `conf.low` and `conf.high`
#'   (where the result has an interval); `statistic` (the one that gave the
#'   p-values), `p.value` and `adj.p.value` (Benjamini-Hochberg). `glance()`:
#'   a data frame of one row: `features`, `tested` (with a p-value),
#'   `discoveries` (`adj.p.value` at most `fdr`), `fdr`, `statistic` (its
#'   name), `contrast` (`NA` for an F test), `null`, `nsim`,
#'   `null_statistics` (`M`) and `df.prior` (the prior's degrees of
#'   freedom; `NA` without moderation).
#' @examples
#' set.seed(1)
#' res <- resample_welch(golub[1:500, ], golub_class, nsim = 20)
#' head(tidy(res), 3)
#' glance(res)
#' @name tidy.quillbrook_test
#' @method tidy quillbrook_test
#' @export
tidy.quillbrook_test <- function(x, ...) {
  check_no_dots(...)
  info <- table_record(x)
  df <- unclass_test(x)
  effect <- effect_column(x, info)
  out <- data.frame(feature = rownames(x) %||% as.character(seq_len(nrow(x))),
                    stringsAsFactors = FALSE)
  if (!is.null(effect)) {
    out$term <- rep(result_contrast(info), nrow(x))
    out$estimate <- df[[effect]]
    if (all(c("conf.low", "conf.high") %in% names(df))) {
      out$conf.low <- df$conf.low
      out$conf.high <- df$conf.high
    }
  }
  out$statistic <- df[[info$statistic]]
  out$p.value <- df$p.value
  out$adj.p.value <- df$p.adjusted
  out
}

#' @rdname tidy.quillbrook_test
#' @method glance quillbrook_test
#' @export
glance.quillbrook_test <- function(x, fdr = 0.05, ...) {
  check_no_dots(...)
  info <- table_record(x)
  if (!is.numeric(fdr) || length(fdr) != 1L || is.na(fdr) || fdr < 0 || fdr > 1) {
    abort("{.arg fdr} must be one false discovery rate between 0 and 1.", class = "print")
  }
  df0 <- info$prior$df
  data.frame(features = nrow(x), tested = sum(!is.na(x$p.value)),
             discoveries = sum(x$p.adjusted <= fdr, na.rm = TRUE), fdr = fdr,
             statistic = info$statistic,
             contrast = if (!is.null(effect_column(x, info))) result_contrast(info) else NA_character_,
             null = info$null, nsim = info$nsim, null_statistics = info$n_null,
             df.prior = if (isTRUE(info$moderate) && length(df0) == 1L) df0 else NA_real_,
             stringsAsFactors = FALSE)
}

#' @importFrom generics tidy
#' @export
generics::tidy

#' @importFrom generics glance
#' @export
generics::glance

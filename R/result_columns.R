# Results of resample_lm() record their design's label; the group tests'
# designs are their groups.
has_design <- function(info) !is.null(info$design)

# ---- helpers ----

# A full result: its record of the run and the columns the report reads.
is_report <- function(x, info) {
  !is.null(info) && all(c(info$statistic, "p.value", "p.adjusted") %in% names(x))
}

# The column of the one effect per feature (a difference of two groups or
# one contrast's estimate) that the volcano plot needs, or NULL: an F test
# of several classes or contrasts has none.
effect_column <- function(x, info) {
  if (NCOL(info$contrasts) > 1L) return(NULL)
  col <- intersect(c("diff", "estimate"), names(x))
  if (length(col)) col[[1L]]
}

# The contrast a two-group result's `diff` is: recorded since the second
# group minus the first became the convention; older results were the
# first minus the second.
effect_contrast <- function(info) {
  info$contrast %||% sprintf("%s - %s", info$groups[1L], info$groups[2L])
}

no_effect_reason <- function(info) {
  k <- NCOL(info$contrasts)
  if (!has_design(info) && startsWith(info$statistic %||% "", "F")) {
    sprintf("{.arg x} is a one-way analysis of variance of %d classes: its F statistic has no single effect.",
            length(info$groups))
  } else if (k > 1L) {
    sprintf("{.arg x} tests %d contrasts at once: its F statistic has no single effect.", k)
  } else {
    "{.arg x} has no column {.field diff} or {.field estimate}."
  }
}

# The columns of a result that are its test's own; any other was added by
# its user, and the tables carry it.
own_columns <- function(info) {
  c("t", "sp", "diff", "estimate", "conf.low", "conf.high", "t.moderated", "F", "rmse",
    "F.moderated", "p.value", "p.adjusted", "p.fwer",
    if (NCOL(info$contrasts) > 1L) colnames(info$contrasts))
}

# The average values and annotation of the features of `res`, from the
# record. A part of a run that kept its record (as dplyr verbs keep it) is
# matched to the run's features by row name.
feature_rows <- function(res, info, call) {
  fd <- info$features_data
  if (is.null(fd)) {
    abort(c("{.arg res} was made by a version of quillbrook that did not record its features' averages.",
            i = "Run the test again to make its table."), class = "print", call = call)
  }
  n <- length(fd$AveExpr)
  at <- seq_len(n)
  if (nrow(res) != n) {
    at <- match(rownames(res), fd$names)
    if (is.null(fd$names) || anyNA(at)) {
      abort(c("{.arg res} has {nrow(res)} feature{?s}, and its run {n}: it is a part of the run whose features cannot be matched to it.",
              i = "Make the table of the whole result and take its rows."), class = "print", call = call)
    }
  }
  ann <- fd$annotation
  list(AveExpr = fd$AveExpr[at], annotation = if (!is.null(ann)) ann[at, , drop = FALSE], at = at)
}

# The name of a result's one effect: the two groups' contrast, or the
# tested coefficient or contrast of resample_lm().
result_contrast <- function(info) {
  if (has_design(info)) colnames(info$contrasts) else effect_contrast(info)
}

keeps_test_columns <- function(out, x) {
  info <- attr(x, "resample")
  !is.null(info) && all(intersect(names(x), own_columns(info)) %in% names(out))
}

# The volcano plot's x axis title: what its effect is.
volcano_xlab <- function(info) {
  lm_test <- has_design(info)
  if (lm_test) sprintf("estimate of %s", colnames(info$contrasts))
  else sprintf("diff (%s)", effect_contrast(info))
}

p_columns <- c("p.value", "p.adjusted", "p.fwer", "q.value")

# Paired samples in resample_welch(): the subjects' ids, checked, and the
# paired design.

# The columns of each pair: list(first, second, ids), the columns of group
# 1 and group 2 in the order of the subject ids, or NULL without pairs.
check_pairs <- function(pair, g, x, call = parent.frame()) {
  if (is.null(pair)) return(NULL)
  if (!(is.factor(pair) || is.character(pair) || is.numeric(pair)) || !is.null(dim(pair))) {
    abort("{.arg pair} must be a vector of subject ids: a factor, character or integer vector.",
          x = "It is {.obj_type_friendly {pair}}.", class = "pair", call = call)
  }
  if (length(pair) != ncol(x)) {
    abort("{.arg pair} must have one subject id per column of {.arg x}.",
          x = "{.arg pair} has {length(pair)} entr{?y/ies}; {.arg x} has {ncol(x)} column{?s}.",
          class = "pair", call = call)
  }
  if (anyNA(pair)) {
    abort("{.arg pair} must not contain missing values.",
          i = "Drop the columns whose subject is unknown, and their partners, before the call.",
          class = "pair", call = call)
  }
  p <- as_grouping(pair, ncol(x), colnames(x), arg = "pair", call = call)
  counts <- table(p, g)
  if (any(counts != 1L)) {
    ids <- levels(p)
    lev <- levels(g)
    problems <- character()
    for (k in seq_along(lev)) {
      absent <- ids[counts[, k] == 0L]
      twice <- ids[counts[, k] > 1L]
      if (length(absent)) {
        problems <- c(problems, x = cli::format_inline(
          "Group {.val {lev[k]}}: {cli::qty(length(absent))}subject{?s} {.val {absent}} {?has/have} no column."))
      }
      if (length(twice)) {
        problems <- c(problems, x = cli::format_inline(
          "Group {.val {lev[k]}}: {cli::qty(length(twice))}subject{?s} {.val {twice}} {?is/are} on more than one column."))
      }
    }
    abort(c("Each subject id in {.arg pair} must be on exactly one column of each group.",
            gsub("([{}])", "\\1\\1", problems)), class = "pair", call = call)
  }
  cols <- lapply(levels(g), function(l) {
    at <- which(g == l)
    at[match(levels(p), p[at])]
  })
  list(first = cols[[1L]], second = cols[[2L]], ids = levels(p))
}

# Paired samples have only the residual null.
check_paired_run <- function(run, call = parent.frame()) {
  if (run$null != "residual") {
    abort("The {.val {run$null}} null has no paired form; use {.code null = \"residual\"}.",
          class = "argument", call = call)
  }
  run
}

# Sample-indexed inputs (a grouping, pairs, variance groups, the sample
# annotation, a model matrix's rows) matched to the columns of x by name.
# Matching by position alone would let a reordered annotation pass silently
# and test the wrong samples.

# The sample names `value` carries: a data frame's row names (not R's
# automatic ones), a matrix's row names, a vector's names. Names that are
# just the positions "1", "2", ... (what model.matrix() and data.frame()
# give by default) say nothing about the samples and count as none.
sample_names <- function(value) {
  nm <- if (is.data.frame(value)) {
    if (.row_names_info(value) > 0L) rownames(value)
  } else if (methods::is(value, "DataFrame") || is.matrix(value)) {
    rownames(value)
  } else {
    names(value)
  }
  if (is.null(nm) || identical(nm, as.character(seq_along(nm)))) return(NULL)
  nm
}

# `value` with its samples in the order of `names_x` (the column names of
# x) when both carry names; as it is when either has none, or when its
# length is not the number of samples (the caller says so in its own
# terms). Names that are not the same set of unique names are an error.
match_samples <- function(value, names_x, arg, call = parent.frame()) {
  if (is.null(value) || is.null(names_x)) return(value)
  nm <- sample_names(value)
  if (is.null(nm) || length(nm) != length(names_x) || identical(nm, names_x)) return(value)
  dup <- unique(c(nm[duplicated(nm)], names_x[duplicated(names_x)]))
  if (length(dup)) {
    abort(c("The sample names of {.arg {arg}} and the column names of {.arg x} must be unique to be matched.",
            x = "Repeated: {.val {dup}}.",
            i = "Give every sample its own name, in {.arg {arg}} and in {.code colnames(x)}."),
          class = "sample_names", call = call)
  }
  at <- match(names_x, nm)
  if (anyNA(at)) {
    only_x <- names_x[is.na(at)]
    only_v <- setdiff(nm, names_x)
    abort(c("The sample names of {.arg {arg}} must be the column names of {.arg x}.",
            x = "Only in {.arg x}: {.val {only_x}}.",
            x = "Only in {.arg {arg}}: {.val {only_v}}.",
            i = "Name the samples of {.arg {arg}} as {.code colnames(x)} names them, in any order: matched by position, samples in another order would be tested under the wrong labels."),
          class = "sample_names", call = call)
  }
  if (is.data.frame(value) || is.matrix(value) || methods::is(value, "DataFrame")) {
    value[at, , drop = FALSE]
  } else {
    value[at]
  }
}

# The grouping of the columns of `x` as a factor without unused levels. A
# named grouping is matched to the column names of `x` by name.
# Errors take the kind of `arg` (group, pair, block or var_group), so that
# a bad pairing is caught as one whichever check found it.
as_grouping <- function(group, ncol, names_x = NULL, arg = "group", call = parent.frame()) {
  if (!(is.factor(group) || is.character(group) || is.numeric(group) || is.logical(group)) ||
      !is.null(dim(group))) {
    abort("{.arg {arg}} must be a factor, character, integer or logical vector.",
          x = "It is {.obj_type_friendly {group}}.", class = arg, call = call)
  }
  if (length(group) != ncol) {
    abort("{.arg {arg}} must have one entry per column of {.arg x}.",
          x = "{.arg {arg}} has {length(group)} entr{?y/ies}; {.arg x} has {ncol} column{?s}.",
          class = arg, call = call)
  }
  if (anyNA(group) || is.factor(group) && anyNA(levels(group))) {
    at <- which(is.na(as.character(group)))
    named <- sample_list(at, sample_names(group) %||% names_x)
    abort(c("{.arg {arg}} must not contain missing values.",
            x = if (length(at)) "{length(at)} sample{?s} {?has/have} no {arg}: {named}.",
            i = "Drop the columns whose group is unknown before the call."), class = arg, call = call)
  }
  group <- match_samples(group, names_x, arg, call = call)
  g <- droplevels(as.factor(unname(group)))
  if (any(!nzchar(levels(g)))) {
    abort("{.arg {arg}} must not contain empty labels {.val {\"\"}}.", class = arg, call = call)
  }
  g
}

# Samples `at` by the names they carry, or by position: the first ten,
# then how many more.
sample_list <- function(at, names) {
  first <- at[seq_len(min(10L, length(at)))]
  named <- if (is.null(names)) sprintf("column%s %s", if (length(at) > 1L) "s" else "",
                                       paste(first, collapse = ", "))
           else paste(encodeString(names[first], quote = "\""), collapse = ", ")
  if (length(at) > 10L) named <- sprintf("%s and %d more", named, length(at) - 10L)
  named
}

abort_missing_group <- function(call) {
  abort("{.arg group} is missing: give the group of each column of {.arg x}.", class = "group", call = call)
}

# A grouping with exactly two groups.
check_two_groups <- function(group, x, call = parent.frame()) {
  if (missing(group)) abort_missing_group(call)
  g <- as_grouping(group, ncol(x), colnames(x), call = call)
  if (nlevels(g) != 2L) {
    abort("{.arg group} must have exactly two groups.",
          x = "It has {nlevels(g)}{?: / group: / groups: }{.val {levels(g)}}.", class = "group", call = call)
  }
  g
}

# A grouping with at least two classes.
check_classes <- function(group, x, call = parent.frame()) {
  if (missing(group)) abort_missing_group(call)
  g <- if (is.matrix(x)) as_grouping(group, ncol(x), colnames(x), call = call)
       else as_grouping(group, length(group), call = call)
  if (nlevels(g) < 2L) {
    abort("{.arg group} must have at least two classes.",
          x = "It has {nlevels(g)}.", class = "group", call = call)
  }
  g
}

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

# limma's containers and counts. An EList (limma's log-expression object,
# what voom() returns) is read as limma reads it: `E` the values, `weights`
# their precision weights, `targets` the sample annotation. Counts (a count
# matrix, an edgeR DGEList, or a SummarizedExperiment's counts assay) with
# `counts = TRUE` go through limma::voom() on the test's design: log-CPM
# values with weights by observation from voom's mean-variance trend, as a
# limma-voom analysis has them. voom() is called as it is, never rewritten.

is_elist <- function(x) inherits(x, "EList")
is_dgelist <- function(x) inherits(x, "DGEList")

# The parts of an EList or a DGEList as as_feature_data() takes them: the
# matrix, the sample annotation and, of an EList, the weights.
limma_container <- function(x, counts, call) {
  if (is_elist(x)) {
    if (counts) {
      abort(c("{.arg x} is an {.cls EList} of log-expression values, not counts.",
              i = "Leave {.arg counts} out (an {.cls EList} from {.fn limma::voom} carries its weights)."),
            class = "container", call = call)
    }
    E <- x$E
    if (is.null(E)) abort("{.arg x} is an {.cls EList} without {.field E}.", class = "container", call = call)
    targets <- x$targets
    return(list(x = E, weights = x$weights, class = "EList", genes = x$genes,
                samples = if (!is.null(targets)) list(data = as.data.frame(targets), what = "x$targets")))
  }
  if (!counts) {
    abort(c("{.arg x} is a {.cls DGEList} of counts.",
            i = "Use {.code counts = TRUE} to test them through {.fn limma::voom}."),
          class = "container", call = call)
  }
  list(x = x$counts, class = "DGEList", dge = x, genes = x$genes,
       samples = list(data = as.data.frame(x$samples), what = "x$samples"))
}

# `counts` checked: TRUE or FALSE, and TRUE only where voom() can run.
check_counts <- function(counts, call = parent.frame()) {
  counts <- check_flag(counts, "counts", call = call)
  if (counts && !requireNamespace("limma", quietly = TRUE)) {
    abort(c("{.code counts = TRUE} goes through {.fn limma::voom}, and {.pkg limma} is not installed.",
            i = "Install it from Bioconductor, or give log-expression values with their weights."),
          class = "container", call = call)
  }
  counts
}

# The values and weights a test analyses, from the data `d` of
# as_feature_data() on the design X: with counts, voom()'s (the call's own
# weights then have no place); otherwise the call's weights, else an
# EList's. `d$x` becomes the values analysed, which the record
# fingerprints.
analysed_data <- function(d, X, weights, call = parent.frame()) {
  if (!isTRUE(d$counts)) return(list(d = d, weights = weights %||% d$weights))
  if (!is.null(weights)) {
    abort(c("{.arg weights} cannot go with {.code counts = TRUE}: {.fn limma::voom} gives the weights.",
            i = "Leave {.arg weights} out, or give log-expression values with their weights."),
          class = "weights", call = call)
  }
  v <- voom_counts(d, X, call)
  d$x <- v$x
  list(d = d, weights = v$weights)
}

# voom() of the counts of `d` (from as_feature_data(counts = TRUE)) on the
# design X (samples x coefficients, in the order of the columns): the
# log-CPM values and their weights. A DGEList brings its library sizes and
# normalisation factors, which voom() uses; a count matrix its column sums.
voom_counts <- function(d, X, call = parent.frame()) {
  y <- d$x
  bad <- !is.finite(y) | y < 0
  if (any(bad)) {
    abort(c("With {.code counts = TRUE}, {.arg x} must hold counts: finite and not negative.",
            x = "{sum(bad)} value{?s} {?is/are} not, such as {format(y[bad][1])}."),
          class = "data", call = call)
  }
  if (any(colSums(y) == 0)) {
    abort("With {.code counts = TRUE}, every sample must have a count above 0.", class = "data",
          call = call)
  }
  v <- limma::voom(if (is.null(d$dge)) y else d$dge, design = unname(X))
  list(x = v$E, weights = unname(v$weights))
}

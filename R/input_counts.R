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

# `normalize` checked: TMM factors need edgeR, but only for counts that do
# not bring their own (a DGEList does).
check_normalize <- function(normalize, counts, x, call = parent.frame()) {
  normalize <- check_flag(normalize, "normalize", call = call)
  if (counts && normalize && !is_dgelist(x) && !requireNamespace("edgeR", quietly = TRUE)) {
    abort(c("{.code counts = TRUE} normalises the counts by {.fn edgeR::calcNormFactors}, and {.pkg edgeR} is not installed.",
            i = "Install it from Bioconductor, or use {.code normalize = FALSE} for library sizes alone."),
          class = "container", call = call)
  }
  normalize
}

# The values and weights a test analyses, from the data `d` of
# as_feature_data() on the design X: with counts, voom()'s (the call's own
# weights then have no place); otherwise the call's weights, else an
# EList's. `d$x` becomes the values analysed, which the record
# fingerprints.
analysed_data <- function(d, X, weights, call = parent.frame()) {
  if (!isTRUE(d$counts)) {
    hint_counts(d)
    return(list(d = d, weights = weights %||% d$weights))
  }
  if (!is.null(weights)) {
    abort(c("{.arg weights} cannot go with {.code counts = TRUE}: {.fn limma::voom} gives the weights.",
            i = "Leave {.arg weights} out, or give log-expression values with their weights."),
          class = "weights", call = call)
  }
  v <- voom_counts(d, X, call)
  hint_filter(v$low)
  d$x <- v$x
  d$normalization <- v$normalization
  list(d = d, weights = v$weights)
}

# voom() of the counts of `d` (from as_feature_data(counts = TRUE)) on the
# design X (samples x coefficients, in the order of the columns): the
# log-CPM values and their weights, how they were normalised, and which
# features edgeR::filterByExpr() finds too low to test. A DGEList brings
# its library sizes and normalisation factors; a count matrix its column
# sums and, with `d$normalize`, TMM factors.
voom_counts <- function(d, X, call = parent.frame()) {
  y <- d$x
  check_count_values(y, call)
  if (any(colSums(y) == 0)) {
    abort("With {.code counts = TRUE}, every sample must have a count above 0.", class = "data",
          call = call)
  }
  normalize <- !isFALSE(d$normalize)
  dge <- d$dge
  if (!is.null(dge)) {
    if (!normalize) dge$samples$norm.factors <- 1
    # a DGEList never given factors has library sizes alone
    how <- if (any(dge$samples$norm.factors != 1)) "DGEList" else "none"
  } else if (normalize) {
    how <- "TMM"
    dge <- edgeR::calcNormFactors(edgeR::DGEList(y))
  } else {
    how <- "none"
  }
  X <- unname(X)
  v <- limma::voom(if (is.null(dge)) y else dge, design = X)
  low <- if (requireNamespace("edgeR", quietly = TRUE)) {
    !edgeR::filterByExpr(if (is.null(dge)) y else dge, design = X)
  }
  list(x = v$E, weights = unname(v$weights), normalization = how, low = low)
}

# Counts are whole numbers (estimated counts may not be) that reach well
# above 1. Log values (small, not whole) and FPKM or TPM (not whole, many
# far below 1 beside zeros) pass voom() silently and give it the wrong
# mean-variance trend, so they are refused, with what they look like.
check_count_values <- function(y, call) {
  bad <- !is.finite(y) | y < 0
  pos <- y[!bad & y > 0]
  frac <- if (length(pos)) mean(abs(pos - round(pos)) > 1e-8) else 0
  logged <- frac > 0.5 && max(pos) < 50
  if (any(bad)) {
    abort(c("With {.code counts = TRUE}, {.arg x} must hold counts: finite and not negative.",
            x = "{sum(bad)} value{?s} {?is/are} not, such as {format(y[bad][1])}.",
            i = if (frac > 0.5) "Values not whole and below 0 look like log-scale values: leave {.arg counts} out for them."),
          class = "data", call = call)
  }
  if (logged) {
    abort(c("With {.code counts = TRUE}, {.arg x} must hold counts, and it looks like log-scale values.",
            x = "{round(100 * frac)}% of the values above 0 are not whole numbers and the largest is {signif(max(pos), 3)}.",
            i = "Leave {.arg counts} out to test log-scale values, or give the counts."),
          class = "data", call = call)
  }
  small <- if (length(pos)) mean(pos < 0.5) else 0
  if (frac > 0.1 && small > 0.25) {
    zeros <- mean(y == 0)
    abort(c("With {.code counts = TRUE}, {.arg x} must hold counts, and it looks like FPKM, TPM or other scaled values.",
            x = "{round(100 * frac)}% of the values above 0 are not whole numbers, {round(100 * small)}% are below 0.5{if (zeros > 0) paste0(', beside ', round(100 * zeros), '% zeros') else ''}.",
            i = "Give the read counts (whole or estimated) the values came from."),
          class = "data", call = call)
  }
  invisible(y)
}

# Counts given as log values are tested on the wrong scale without a word
# of warning from the statistics: say so where they look like counts, an
# assay named "counts" or whole numbers spanning several decades.
hint_counts <- function(d) {
  y <- d$x
  named <- identical(d$assay, "counts")
  if (!named && !looks_like_counts(y)) return(invisible())
  cli::cli_inform(c(i = if (named) "{.arg x} gives its assay {.val counts}, tested as log-scale values."
                        else "{.arg x} holds whole numbers from {min(y, na.rm = TRUE)} to {format(max(y, na.rm = TRUE), big.mark = ',')}, tested as log-scale values.",
                    " " = "For counts, use {.code counts = TRUE}: they then go through {.fn limma::voom}."),
                  class = "quillbrook_counts_message")
}

looks_like_counts <- function(y) {
  v <- y[is.finite(y)]
  pos <- v[v > 0]
  length(pos) > 0L && min(v) >= 0 && max(pos) >= 1000 * min(pos) && all(v == round(v))
}

# Unfiltered counts: most features too low for voom()'s trend and for a
# null pooled over all features. `low` is filterByExpr()'s verdict (NULL
# without edgeR).
hint_filter <- function(low) {
  if (is.null(low) || mean(low) <= 0.5) return(invisible())
  cli::cli_inform(c(i = "{sum(low)} of the {length(low)} features ({round(100 * mean(low))}%) have counts too low to test: {.fn edgeR::filterByExpr} would drop them.",
                    " " = "Filter them out first, e.g. {.code x[edgeR::filterByExpr(x, design), ]} with the test's design."),
                  class = "quillbrook_counts_message")
}

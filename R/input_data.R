# A numeric matrix of features x samples from a matrix or data frame, or
# from a sparse (Matrix) or delayed (DelayedArray) matrix, which is made
# dense: the native routines read plain columns of doubles.
as_feature_matrix <- function(x, arg = "x", call = parent.frame()) {
  if (isS4(x) && (methods::is(x, "Matrix") || methods::is(x, "DelayedArray")) &&
      length(dim(x)) == 2L) {
    x <- as.matrix(x)
  }
  if (is.data.frame(x)) {
    ok <- vapply(x, function(col) is.numeric(col) || is.logical(col) && all(is.na(col)), TRUE)
    if (!all(ok)) {
      abort("{.arg {arg}} must have only numeric columns.",
            x = "Column{?s} {.val {names(x)[!ok]}} {?is/are} not numeric.", class = "data", call = call)
    }
    x <- as.matrix(x)
    storage.mode(x) <- "double"
  }
  if (!is.matrix(x) || !(is.numeric(x) || is.logical(x) && all(is.na(x)))) {
    abort("{.arg {arg}} must be a numeric matrix or data frame (features in rows, samples in columns).",
          x = "It is {.obj_type_friendly {x}}.", class = "data", call = call)
  }
  if (!is.double(x)) storage.mode(x) <- "double"
  x
}

# The data matrix and the grouping of a call. A SummarizedExperiment gives
# one of its assays and an ExpressionSet its exprs, with their feature and
# sample names; `group` may then be the name of a column of their sample
# annotation, and so may `pair`. Matrices and data frames go through
# as_feature_matrix() alone. The grouping and pairs are returned as given
# (or as those columns), for the callers' own checks.
# Long: one branch per kind of container, each short.
as_feature_data <- function(x, group, assay = NULL, pair = NULL, counts = FALSE,
                            weighted = TRUE, call = parent.frame()) {
  samples <- weights <- dge <- genes <- NULL
  # what the result records of where the values came from
  class <- if (is.data.frame(x)) "data.frame" else "matrix"
  used <- several <- NULL
  if (is_elist(x) || is_dgelist(x)) {
    if (!is.null(assay)) abort_assay_unused("{.obj_type_friendly {x}}", call)
    lc <- limma_container(x, counts, call)
    # the statistics alone have no weights: an EList's are not dropped silently
    if (!weighted && !is.null(lc$weights)) {
      abort(c("{.arg x} is an {.cls EList} with weights, which this statistic does not take.",
              i = "Use {.fn resample_welch}, {.fn resample_oneway} or {.fn resample_lm}, which weigh the values, or give {.code x$E}."),
            class = "container", call = call)
    }
    x <- lc$x
    samples <- lc$samples
    class <- lc$class
    weights <- lc$weights
    dge <- lc$dge
    genes <- lc$genes
  } else if (isS4(x) && methods::is(x, "SummarizedExperiment")) {
    need_package("SummarizedExperiment", call)
    if (is.null(assay)) assay <- counts_assay(x, counts, call)
    i <- select_assay(x, assay, call)
    several <- if (is.null(assay)) SummarizedExperiment::assayNames(x) %||% seq_along(SummarizedExperiment::assays(x))
    used <- SummarizedExperiment::assayNames(x)[i] %||% i
    if (is.na(used) || !nzchar(used)) used <- i
    class <- class(x)[[1L]]
    x_assay <- SummarizedExperiment::assay(x, i, withDimnames = TRUE)
    samples <- list(data = SummarizedExperiment::colData(x), what = "colData(x)")
    genes <- SummarizedExperiment::rowData(x)
    x <- x_assay
  } else if (isS4(x) && methods::is(x, "ExpressionSet")) {
    if (!is.null(assay)) abort_assay_unused("an {.cls ExpressionSet}; its {.fn exprs} are used", call)
    need_package("Biobase", call)
    used <- "exprs"
    class <- class(x)[[1L]]
    samples <- list(data = Biobase::pData(x), what = "pData(x)")
    genes <- Biobase::fData(x)
    x <- Biobase::exprs(x)
  } else if (!is.null(assay)) {
    abort_assay_unused("{.obj_type_friendly {x}}", call)
  }
  # e.g. a sparse or delayed assay
  if (!is.null(samples) && !is.matrix(x) && !is.data.frame(x)) x <- as.matrix(x)
  x <- as_feature_matrix(x, call = call)
  if (missing(group)) abort_missing_group(call)
  if (!is.null(samples) && is.character(group) && length(group) == 1L && !is.na(group)) {
    group <- sample_variable(samples, group, "group", call)
  }
  if (!is.null(samples) && is.character(pair) && length(pair) == 1L && !is.na(pair)) {
    pair <- sample_variable(samples, pair, "pair", call)
  }
  # The first assay of a single-cell object is often raw counts: say which
  # one is used when there was a choice.
  if (length(several) > 1L) {
    cli::cli_inform(c(i = "Using the first of the {length(several)} assays of {.arg x}, {.val {several[[1]]}}; choose one with {.arg assay}.",
                      " " = "Assays: {.val {several}}."),
                    class = "quillbrook_assay_message")
  }
  list(x = x, group = group, pair = pair, samples = samples, class = class, assay = used,
       weights = weights, dge = dge, counts = counts, genes = feature_annotation(genes, nrow(x)))
}

# A container's feature annotation (rowData(), fData(), an EList's genes)
# as a plain data frame of the columns a table can hold, in the order of
# the features, or NULL when there is none. Columns of other kinds (lists,
# ranges) are left out rather than flattened.
feature_annotation <- function(genes, n) {
  if (is.null(genes) || NCOL(genes) == 0L || NROW(genes) != n) return(NULL)
  cols <- lapply(seq_len(NCOL(genes)), function(j) {
    v <- genes[[j]]
    if (isS4(v)) v <- if (methods::is(v, "Rle")) as.vector(v)
    if ((is.atomic(v) || is.factor(v)) && is.null(dim(v)) && length(v) == n) v
  })
  names(cols) <- colnames(genes)
  cols <- cols[!vapply(cols, is.null, TRUE)]
  if (!length(cols)) return(NULL)
  out <- data.frame(cols, check.names = FALSE, stringsAsFactors = FALSE)
  rownames(out) <- NULL
  out
}

abort_assay_unused <- function(what, call, .envir = parent.frame()) {
  abort(paste0("{.arg assay} chooses an assay of a {.cls SummarizedExperiment}, but {.arg x} is ", what, "."),
        i = "Leave {.arg assay} out.", class = "container", call = call, .envir = .envir)
}

# The assay `assay` (a name or position; NULL for the first) of a
# SummarizedExperiment, as the position of that assay.
select_assay <- function(x, assay, call) {
  n <- length(SummarizedExperiment::assays(x))
  if (n == 0L) abort("{.arg x} has no assays.", class = "container", call = call)
  names <- SummarizedExperiment::assayNames(x)
  if (is.null(assay)) return(1L)
  if (is.character(assay) && length(assay) == 1L && !is.na(assay)) {
    i <- match(assay, names)
    if (is.na(i)) {
      abort("{.arg assay} must name an assay of {.arg x}.",
            x = "There is no assay {.val {assay}}.",
            i = if (is.null(names)) "The assays of {.arg x} have no names; give a position from 1 to {n}."
                else "Assay{?s} available: {.val {names}}.", class = "container", call = call)
    }
    return(i)
  }
  if (is.numeric(assay) && length(assay) == 1L && !is.na(assay) && assay == trunc(assay) &&
      assay >= 1 && assay <= n) {
    return(as.integer(assay))
  }
  abort("{.arg assay} must be the name of an assay of {.arg x} or a position from 1 to {n}.",
        class = "container", call = call)
}

# The column `name` of a container's sample annotation (`samples$data`, a
# data frame or DataFrame, shown to the user as `samples$what`).
# A missing column is an error of the argument that named it (group, pair
# or block), not of the container.
sample_variable <- function(samples, name, arg, call) {
  available <- colnames(samples$data)
  if (!name %in% available) {
    what <- samples$what
    abort("{.arg {arg}} must name a column of {.code {what}}.",
          x = "There is no column {.val {name}}.",
          i = if (length(available)) "Column{?s} available: {.val {available}}."
              else "{.code {what}} has no columns.", class = arg, call = call)
  }
  v <- samples$data[[name]]
  # Rle and other S4 vectors
  if (isS4(v)) v <- as.vector(v)
  v
}

# limma's containers and counts. An EList (limma's log-expression object,
# what voom() returns) is read as limma reads it: `E` the values, `weights`
# their precision weights, `targets` the sample annotation. Counts (a count
# matrix, an edgeR DGEList, or a SummarizedExperiment's counts assay) with
# `counts = TRUE` go through limma::voom() on the test's design: log-CPM
# values with weights by observation from voom's mean-variance trend, as a
# limma-voom analysis has them. A count matrix or assay gets TMM factors
# from edgeR::calcNormFactors() first, as a DGEList usually brings them.
# voom() and calcNormFactors() are called as they are, never rewritten.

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

# The assay of a SummarizedExperiment `x` that counts come from when none
# is named: "counts", and none other, since the first assay is as often
# log values. NULL (the first assay) without counts.
counts_assay <- function(x, counts, call) {
  if (!counts) return(NULL)
  names <- SummarizedExperiment::assayNames(x)
  if ("counts" %in% names) return("counts")
  abort(c("With {.code counts = TRUE}, {.arg x} needs an assay {.val counts}, or {.arg assay} naming the assay of counts.",
          x = if (length(names)) "Its assays: {.val {names}}." else "Its assays have no names.",
          i = "Give {.arg assay}, or leave {.arg counts} out for log-scale values."),
        class = "container", call = call)
}

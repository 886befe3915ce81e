# Argument checks shared by the exported functions. They run before any
# native call, so a rejected call never touches R's random number generator.

`%||%` <- function(a, b) if (is.null(a)) b else a

# cli_abort() signals through rlang, an import of its own (DESCRIPTION).
#' @importFrom rlang caller_env
#' @noRd
NULL

# `class` names the kind of error (the kinds are listed in the package's
# help, section "Errors"): the condition has classes
# quillbrook_error_<class> and quillbrook_error, so a caller can catch one
# kind or every error of the package. Without a kind it is still a
# quillbrook_error.
abort <- function(..., class = NULL, call = caller_env(), .envir = caller_env()) {
  cls <- c(if (!is.null(class)) paste0("quillbrook_error_", class), "quillbrook_error")
  cli::cli_abort(c(...), class = cls, call = call, .envir = .envir)
}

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

need_package <- function(pkg, call) {
  if (!requireNamespace(pkg, quietly = TRUE)) {
    abort("The {.pkg {pkg}} package is needed to read {.arg x}.",
          i = "Install it from Bioconductor.", class = "container", call = call)
  }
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

# Row names of a result: those of the data, verbatim, with duplicates made
# unique as make.unique() does (gene symbols often repeat).
unique_names <- function(names) if (is.null(names)) NULL else make.unique(names)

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

# `lm_hint`: say that resample_lm() fits a group of one (it shares the
# other samples' variance there), where the caller is a resampled test.
check_group_sizes <- function(g, noun, call = parent.frame(), lm_hint = FALSE) {
  sizes <- tabulate(as.integer(g), nlevels(g))
  small <- sizes < 2L
  if (any(small)) {
    abort(c("Each {noun} in {.arg group} needs at least two samples to estimate its variance.",
            x = "{.val {levels(g)[small]}} {?has/have} only one.",
            i = if (lm_hint) "{.code resample_lm(x, ~ group, data = data.frame(group = group))} tests a {noun} of one sample with the others' common variance."),
          class = "group", call = call)
  }
  sizes
}

check_count <- function(x, arg, min = 0, call = parent.frame()) {
  if (!is.numeric(x) || length(x) != 1L || is.na(x) || x != trunc(x) || x < min ||
      x > .Machine$integer.max) {
    abort("{.arg {arg}} must be a whole number from {min} to 2,147,483,647.", class = "argument", call = call)
  }
  as.integer(x)
}

check_flag <- function(x, arg, call = parent.frame()) {
  if (!is.logical(x) || length(x) != 1L || is.na(x)) {
    abort("{.arg {arg}} must be {.code TRUE} or {.code FALSE}.", class = "argument", call = call)
  }
  x
}

# `progress`, or the option quillbrook.progress when it is NULL, or else
# whether the session is interactive: a bar in a log or a knitted document
# is noise. A bad option is reported as the option, not as the argument.
check_progress <- function(progress, call = parent.frame(), interactive = base::interactive()) {
  if (!is.null(progress)) return(check_flag(progress, "progress", call = call))
  opt <- getOption("quillbrook.progress", interactive)
  if (!is.logical(opt) || length(opt) != 1L || is.na(opt)) {
    abort("The option {.code quillbrook.progress} must be {.code TRUE} or {.code FALSE}.",
          x = "It is {.obj_type_friendly {opt}}.", class = "argument", call = call)
  }
  opt
}

# A data set the statistics can be computed on: at least one row, and row
# positions that fit the native routines' 32-bit indices.
check_features <- function(x, call = parent.frame()) {
  if (nrow(x) == 0L) abort("{.arg x} must have at least one feature (row).", class = "data", call = call)
  check_size(length(x), "{.arg x} has", call = call)
}

# Native routines index a data set or a class of it with R integers.
check_size <- function(n, what, call = parent.frame()) {
  if (n > .Machine$integer.max) {
    abort(paste(what, "more than 2^31 - 1 values; split {.arg x} into parts by rows."),
          class = "data", call = call)
  }
  invisible(n)
}

check_pool <- function(pool, arg = "pool", call = parent.frame()) {
  if (!is.numeric(pool) || !is.null(dim(pool)) && length(dim(pool)) > 2L) {
    abort("{.arg {arg}} must be a numeric vector of residuals.", class = "argument", call = call)
  }
  if (length(pool) == 0L) {
    abort("{.arg {arg}} must hold at least one residual.",
          class = "argument", call = call)
  }
  if (anyNA(pool) || any(!is.finite(pool))) {
    abort("{.arg {arg}} must not contain missing or infinite values.", class = "argument", call = call)
  }
  as.double(pool)
}

check_scale <- function(scale, arg = "scale", call = parent.frame()) {
  if (!is.numeric(scale) || length(scale) == 0L) {
    abort("{.arg {arg}} must be a numeric vector with one scale per feature.", class = "argument", call = call)
  }
  if (anyNA(scale) || any(!is.finite(scale) | scale <= 0)) {
    abort("{.arg {arg}} must hold positive finite numbers.", class = "argument", call = call)
  }
  scale
}

# One of `choices`, partially matched like match.arg(); the default (the
# whole vector of choices) gives the first.
check_choice <- function(x, choices, arg, call = parent.frame()) {
  if (identical(x, choices)) return(choices[[1L]])
  i <- if (is.character(x) && length(x) == 1L && !is.na(x)) pmatch(x, choices) else NA_integer_
  if (is.na(i)) {
    abort("{.arg {arg}} must be one of {.or {.val {choices}}}.", class = "argument", call = call)
  }
  choices[[i]]
}

# The native flags of a sampler: lattice mode, and which lattice. The
# L'Ecuyer-CMRG lattice is used when that is the generator the draws come
# from (`kind`: R's current one, or that of parallel streams).
sampler_flags <- function(sampler, kind = RNGkind()[1L], threads = 1L) {
  c(use_lattice = as.integer(identical(sampler, "lattice")),
    cmrg_grid = as.integer(kind == "L'Ecuyer-CMRG"), threads = as.integer(threads))
}

# "sample.int" or "lattice" (abbreviations allowed). `kinds` are the
# generators whose outputs the lattice sampler may read: the native sampler
# reads a user-supplied generator too, and fails after its draws when that
# one is off the lattice; the tests refuse such a generator up front.
check_sampler <- function(sampler, kind = RNGkind()[1L], kinds = lattice_kinds,
                          call = parent.frame()) {
  sampler <- check_choice(sampler, c("sample.int", "lattice"), "sampler", call = call)
  if (sampler == "lattice" && !kind %in% kinds) {
    abort(c("The {.val lattice} sampler needs a generator whose outputs lie on its lattice.",
            x = "The current generator is {.val {kind}}.",
            i = "Use {.code sampler = \"sample.int\"} or {.code RNGkind(\"Mersenne-Twister\")}."),
          class = "argument", call = call)
  }
  sampler
}

# Generators whose unif_rand() outputs lie on the lattices of the sampler.
lattice_kinds <- c("Mersenne-Twister", "L'Ecuyer-CMRG", "user-supplied")

# The settings of a run, checked in the order of the arguments. `nulls`
# names the null that simulates with replacement (`residual`) and the one
# that always draws through sample.int() (`exact`).
check_run <- function(nsim, null, nulls, sampler, progress, parallel, tail = "fit",
                      call = parent.frame()) {
  if (!is.null(nsim)) nsim <- check_count(nsim, "nsim", min = 1, call = call)
  tail <- check_choice(tail, c("fit", "none"), "tail", call = call)
  null <- check_choice(null, unname(nulls), "null", call = call)
  parallel <- check_parallel(parallel, call = call)
  kind <- stream_kind(parallel)
  sampler <- check_choice(sampler, c("auto", "sample.int", "lattice"), "sampler", call = call)
  if (sampler == "auto") {
    sampler <- if (null == nulls[["residual"]] && kind %in% c("Mersenne-Twister", "L'Ecuyer-CMRG"))
      "lattice" else "sample.int"
  } else {
    sampler <- check_sampler(sampler, kind, kinds = c("Mersenne-Twister", "L'Ecuyer-CMRG"),
                             call = call)
  }
  if (null == nulls[["exact"]] && sampler != "sample.int") {
    abort("The {.val {null}} null draws through {.fn sample.int}; use {.code sampler = \"sample.int\"}.",
          class = "argument", call = call)
  }
  list(nsim = nsim, null = null, parallel = parallel, sampler = sampler, tail = tail,
       progress = check_progress(progress, call = call))
}

# Replicates per chunk: about two million draws, a fraction of a second, so
# the progress bar moves smoothly.
check_chunk_size <- function(chunk_size, draws_per_replicate, nsim, call = parent.frame()) {
  if (is.null(chunk_size)) {
    return(as.integer(max(1, min(nsim, floor(2^21 / max(1, draws_per_replicate))))))
  }
  check_count(chunk_size, "chunk_size", min = 1, call = call)
}

# An intensity trend in the prior: only for the moderated statistics.
# "auto" lets the data decide (trend_evidence()); without moderation there
# is no prior, so it is off.
check_trend <- function(trend, moderate, call = parent.frame()) {
  if (identical(trend, "auto")) return(if (moderate) "auto" else FALSE)
  if (!is.logical(trend) || length(trend) != 1L || is.na(trend)) {
    abort("{.arg trend} must be {.code TRUE}, {.code FALSE} or {.val auto}.", class = "argument", call = call)
  }
  if (trend && !moderate) {
    abort("{.code trend = TRUE} shapes the prior of the moderated statistic; it needs {.code moderate = TRUE}.",
          class = "argument", call = call)
  }
  trend
}

# The moderated form of a null: refused for the null that has none.
check_moderate <- function(moderate, null, unmoderated, call = parent.frame()) {
  moderate <- check_flag(moderate, "moderate", call = call)
  if (moderate && identical(null, unmoderated)) {
    abort("The {.val {null}} null has no moderated form; use {.code moderate = FALSE}.",
          class = "argument", call = call)
  }
  moderate
}

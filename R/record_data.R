# What a result records of its data and design, so that replay_stream() can
# tell the data of a run from other data before it draws anything.

# The record of a call's data (`d`, from as_feature_data()), its grouping
# `g` (a factor) and its pairs (from check_pairs(), or NULL), which
# run_test() asks for through `run$record`. The choices of the test (the
# interval level among them) are the setup's to record. The features'
# average values (limma's AveExpr, of the values analysed: log-CPM for
# counts) and the container's feature annotation are kept for
# top_table(), so that neither needs the data again.
data_record <- function(d, g, pairs = NULL) {
  list(data_class = d$class, assay = d$assay, voom = if (isTRUE(d$counts)) TRUE,
       normalization = d$normalization,
       fingerprint = fingerprint(d$x, g, pairs),
       features_data = list(AveExpr = unname(rowMeans(d$x, na.rm = TRUE)), annotation = d$genes,
                            names = unique_names(rownames(d$x))))
}

# What produced a result: this package's version, R's, the user's call (the
# exported function's match.call(), passed down) and when the run started.
# The version moves whenever a default result can change, so the record
# tells which results a run can be compared with.
run_stamp <- function(call, time = Sys.time()) {
  list(package_version = unname(getNamespaceVersion(topenv())),
       r_version = as.character(getRversion()), call = call, time = time)
}

# A cheap fingerprint: a few sums over the values (weighted by row and by
# column, so that swapped rows or columns show), where the non-finite values
# are, the group codes and the columns of each pair. Enough to catch other
# data of the same shape, a reordered or relabelled group or another
# pairing; not a cryptographic hash.
fingerprint <- function(x, g, pairs = NULL) {
  list(values = fingerprint_values(x), group = as.integer(g),
       pair = if (!is.null(pairs)) c(pairs$first, pairs$second))
}

fingerprint_values <- function(x) {
  if (!is.double(x)) storage.mode(x) <- "double"
  # one native pass, no copy of the data
  f <- native_fingerprint(x)
  c(rows = nrow(x), cols = ncol(x), sum = sum(f$by_col), squares = f$squares,
    by_col = sum(f$by_col * log1p(seq_len(ncol(x)))), nonfinite = f$nonfinite,
    nonfinite_at = f$nonfinite_at, missing = f$missing)
}

# TRUE when two value fingerprints agree up to rounding (a replay may run on
# another machine, whose BLAS sums in another order).
same_values <- function(a, b) {
  if (!identical(names(a), names(b)) || !identical(a[1:2], b[1:2])) return(FALSE)
  isTRUE(all(a == b | abs(a - b) <= 1e-9 * pmax(abs(a), abs(b))))
}

# Checks the data given to replay_stream() against the fingerprint of the
# run, naming what differs. Runs recorded before fingerprints skip it.
check_fingerprint <- function(info, x, design, call = parent.frame()) {
  fp <- info$fingerprint
  if (is.null(fp)) return(invisible())
  now <- fingerprint(x, design$g, design$pairs)
  if (!identical(now$values[1:2], fp$values[1:2])) {
    abort(c("{.arg x} is not the data of {.arg result}.",
            x = "It has {now$values[[1]]} feature{?s} and {now$values[[2]]} sample{?s}; the run had {fp$values[[1]]} and {fp$values[[2]]}."),
          class = "replay", call = call)
  }
  if (!same_values(now$values, fp$values)) {
    abort(c("{.arg x} is not the data of {.arg result}: its values differ.",
            i = "Give the matrix (or the container and {.arg assay}) the run was made on."),
          class = "replay", call = call)
  }
  if (!identical(now$group, fp$group) || !identical(levels(design$g), info$groups)) {
    abort(c("{.arg group} is not the grouping of {.arg result}.",
            x = "The run had groups {.val {info$groups}} of sizes {info$sizes}, in its own column order.",
            i = "Give the grouping of the run, with its levels in the same order."),
          class = "replay", call = call)
  }
  if (!identical(now$pair, fp$pair)) {
    msg <- if (is.null(now$pair)) "{.arg result} is a paired run: give its {.arg pair}."
           else if (is.null(fp$pair)) "{.arg result} is not a paired run: leave {.arg pair} out."
           else "{.arg pair} is not the pairing of {.arg result}."
    abort(msg, class = "replay", call = call)
  }
  invisible()
}

# The data as the run's setup had them: samples of weight 0 missing.
replay_data <- function(x, weights) if (is.null(weights)) x else drop_zero_weights(x, weights)


# The record of a result (its "resample" attribute): every field that
# print(), summary(), plot(), top_table(), contrast_tests() and
# replay_stream() read, in one order, with where it comes from. `from`:
# the setup's record of the test, the data's (data_record()), the draws',
# the run's stamp (run_stamp()) and what the run found. new_record() builds
# it once, after the run; nothing changes it afterwards.
record_schema <- data.frame(
  field = c(
    # the test
    "test", "setup", "title", "design", "var_groups_from", "paired", "pairs", "contrast",
    "coefficients", "contrasts", "contrast_rank", "model", "groups", "var_groups", "sizes",
    "statistic", "null", "moderate", "level", "df_residual", "features", "analysed",
    "n_partial", "n_prior_only", "reason", "pooled", "pool_size", "prior", "block",
    # the data
    "data_class", "assay", "voom", "normalization", "fingerprint", "features_data", "inputs",
    # the draws and the stamp
    "sampler", "nsim", "chunk_size", "rng_kind", "seed",
    "package_version", "r_version", "call", "time",
    # what the run found
    "tail", "partial", "n_null", "streams", "workers", "null_sample", "threshold",
    "by_contrast", "fwer", "null_discoveries", "null_at_threshold", "dependence"),
  from = c(rep("setup", 29), rep("data", 7), rep("draws", 5), rep("stamp", 4), rep("run", 12)),
  required = c(
    TRUE, TRUE, TRUE, FALSE, FALSE, FALSE, FALSE, FALSE,
    FALSE, FALSE, FALSE, FALSE, TRUE, FALSE, TRUE,
    TRUE, TRUE, TRUE, FALSE, FALSE, TRUE, TRUE,
    FALSE, FALSE, FALSE, TRUE, TRUE, FALSE, FALSE,
    TRUE, FALSE, FALSE, FALSE, TRUE, TRUE, TRUE,
    TRUE, TRUE, TRUE, TRUE, FALSE,
    TRUE, TRUE, TRUE, TRUE,
    TRUE, FALSE, TRUE, FALSE, FALSE, TRUE, FALSE,
    FALSE, FALSE, FALSE, FALSE, FALSE),
  stringsAsFactors = FALSE)

# The record from its parts: the setup's `info`, the data's, the draws'
# (`rng`), the stamp and what the run found (`outcome`), each holding only
# fields of its own part of the schema.
new_record <- function(info, data, rng, stamp, outcome) {
  parts <- list(setup = info, data = data, draws = rng, stamp = stamp, run = outcome)
  for (from in names(parts)) {
    own <- record_schema$field[record_schema$from == from]
    stray <- setdiff(names(parts[[from]]), own)
    if (length(stray)) stop("record fields out of place: ", paste(stray, collapse = ", "))
  }
  record <- unlist(unname(parts), recursive = FALSE)
  validate_record(record[intersect(record_schema$field, names(record))])
}

validate_record <- function(record) {
  missing <- setdiff(record_schema$field[record_schema$required], names(record))
  if (length(missing)) stop("record fields missing: ", paste(missing, collapse = ", "))
  stopifnot(
    is.character(record$test), is.character(record$title), is.character(record$statistic),
    is.character(record$groups), is.numeric(record$sizes),
    length(record$groups) == length(record$sizes),
    is.logical(record$moderate), is.numeric(record$features), is.numeric(record$analysed),
    record$analysed <= record$features, is.numeric(record$nsim), is.numeric(record$n_null),
    is.list(record$tail), is.list(record$inputs)
  )
  record
}

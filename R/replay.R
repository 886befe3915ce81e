#' Recompute one stream of a parallel run
#'
#' A run of [resample_welch()] or [resample_oneway()] with
#' `parallel = TRUE` draws its replicates in streams, each from its own
#' recorded seed. `replay_stream()` recomputes one stream alone in this
#' session from the data of that run, for instance to check a result
#' computed on a cluster, or to find which stream a worker got wrong. R's
#' generator is left untouched.
#'
#' Before drawing, the data are checked against the fingerprint the result
#' records of its data and design (sums over the values, the group codes,
#' the pairs), and an error names what differs: the values (or the shape),
#' the grouping, or the pairing.
#'
#' A stream's seed (`streams$seeds[[b]]`, of kind `streams$seed_kind`,
#' L'Ecuyer-CMRG) is not the generator it draws from: its first 624 outputs,
#' as 32-bit words, fill a Mersenne-Twister state (`streams$draw_kind`), and
#' the stream's replicates are those of the single-stream run of
#' `streams$sizes[[b]]` replicates started from that state; see
#' [quillbrook_parallel].
#'
#' @param result A result of [resample_welch()] or [resample_oneway()] run
#'   with `parallel = TRUE`.
#' @param x,group The data and grouping of that run: the matrix, or the
#'   `SummarizedExperiment` or `ExpressionSet` with `group` naming a column
#'   of its sample annotation, as in the call.
#' @param stream The number of the stream, from 1 to the number of streams
#'   (`length(attr(result, "resample")$streams$sizes)`).
#' @param pair The subject ids of a paired run of [resample_welch()].
#' @param assay The assay of a `SummarizedExperiment`; `NULL` takes the one
#'   the result records (`attr(result, "resample")$assay`).
#' @param part `NULL` for the streams of the features without missing
#'   values; `i` for those of the `i`-th group of features with missing
#'   values (`attr(result, "resample")$partial[[i]]$streams`).
#' @return The stream's tally: a list with `counts` (`counts[b + 1]` is the
#'   number of the stream's null statistics that have exactly `b` observed
#'   statistics at or below them in extremeness), `m` (the stream's number of
#'   null statistics, as recorded in `streams$n_null`) and `keep` (its first
#'   null statistics: an equal share of the 100,000 a result keeps for its
#'   plots). Adding the tallies of all streams in order
#'   gives the tally of the run, from which its p-values follow.
#' @examplesIf requireNamespace("future", quietly = TRUE)
#' set.seed(1)
#' x <- matrix(rnorm(200 * 6), nrow = 200)
#' group <- rep(c("a", "b"), each = 3)
#' res <- resample_welch(x, group, nsim = 40, chunk_size = 10, parallel = TRUE)
#' s2 <- replay_stream(res, x, group, 2)
#' identical(s2$m, attr(res, "resample")$streams$n_null[2])
#' @export
replay_stream <- function(result, x, group, stream, pair = NULL, assay = NULL, part = NULL) {
  # Long: the entry's checks of a replay, in the order a user meets them.
  info <- attr(result, "resample")
  streams <- info$streams
  recorded <- info$inputs
  if (is.null(streams) || is.null(recorded)) {
    abort("{.arg result} must be a result of {.fn resample_welch}, {.fn resample_oneway} or {.fn resample_lm} run with {.code parallel = TRUE}.",
          class = "replay")
  }
  if (!is.null(part)) {
    part <- check_count(part, "part", min = 1)
    if (part > length(info$partial)) {
      abort("{.arg part} must be at most {length(info$partial)}, the number of groups of features with missing values of the run.",
            class = "replay")
    }
  }
  stream <- check_count(stream, "stream", min = 1)
  if (!is.null(part)) streams <- info$partial[[part]]$streams
  if (stream > length(streams$seeds)) {
    abort("{.arg stream} must be at most {length(streams$seeds)}, the number of streams of the run.",
          class = "replay")
  }
  if (missing(group)) {
    if (!has_design(info)) abort_missing_group(environment())
    group <- NULL
  }
  # a container gives the assay the run recorded, unless told otherwise
  if (is.null(assay) && isS4(x) && methods::is(x, "SummarizedExperiment")) assay <- info$assay
  d <- as_feature_data(x, group, assay, counts = isTRUE(info$voom))
  # a run recorded before normalisation was recorded had none
  d$normalize <- !identical(info$normalization %||% "none", "none")
  x <- d$x
  design <- replay_groups(recorded, x, d$group, pair)
  # counts: the log-CPM values voom() gave the run, on the run's design
  if (isTRUE(info$voom)) x <- voom_counts(d, recorded$model$X %||% cell_means(design$g))$x
  check_fingerprint(info, x, design)
  # the trend as the run decided it, not decided again
  recorded$options$trend <- isTRUE(info$model$trend)
  inputs <- replayed_inputs(recorded, replay_data(x, recorded$model$weights), d, environment())
  setup <- build_setup(inputs, sampler_flags(info$sampler, stream_kind(TRUE)))
  same <- c("groups", "sizes", "features", "analysed", "pooled", "pool_size", "pairs")
  if (!identical(setup$info[same], info[same])) {
    abort("{.arg x} and {.arg group} are not the data of {.arg result}.", class = "replay")
  }
  if (!is.null(part)) setup <- setup$parts[[part]]$setup
  units <- list(list(b = stream, n = streams$sizes[[stream]], state = stream_state(streams$seeds[[stream]])))
  keep <- stream_keep(length(streams$sizes))
  chunk <- check_chunk_size(NULL, setup$draws, streams$sizes[[stream]])
  tally <- run_units(units, setup$tally, chunk, keep)[[1L]]$tally
  if (!identical(tally$m, streams$n_null[[stream]])) {
    abort("{.arg x} and {.arg group} are not the data of {.arg result}.", class = "replay")
  }
  tally
}


# The grouping (and pairs) given to replay_stream(), checked as the run's
# entry checked them: list(g, pairs). A model's are in its record.
replay_groups <- function(recorded, x, group, pair, call = parent.frame()) {
  if (recorded$kind == "model") {
    if (!is.null(group) || !is.null(pair)) {
      abort("A run of {.fn resample_lm} is replayed from {.arg x} alone; its design is in the record.",
            class = "replay", call = call)
    }
    return(list(g = recorded$model$vg, pairs = NULL))
  }
  if (recorded$kind == "one_way") {
    if (!is.null(pair)) {
      abort("{.arg pair} is only for paired runs of {.fn resample_welch}.", class = "replay", call = call)
    }
    return(list(g = check_classes(group, x, call = call), pairs = NULL))
  }
  g <- check_two_groups(group, x, call = call)
  list(g = g, pairs = check_pairs(pair, g, x, call = call))
}

# Argument checks shared by the exported functions. They run before any
# native call, so a rejected call never touches R's random number generator.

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

# Confidence intervals for the tested differences and contrasts: the level,
# half-widths from a standard error and degrees of freedom, and the Welch
# interval of t.test().

check_level <- function(level, call = parent.frame()) {
  if (!is.numeric(level) || length(level) != 1L || is.na(level) || level <= 0 || level >= 1) {
    got <- if (is.numeric(level) && length(level) == 1L) format(level) else NULL
    abort("{.arg level} must be a single number between 0 and 1, such as {.val {0.95}}.",
          x = if (is.null(got)) "It is {.obj_type_friendly {level}}." else "It is {got}.",
          class = "argument", call = call)
  }
  as.double(level)
}

# A threshold on the effects' absolute values, in the data's units;
# `engine` FALSE for a test that is not the linear model's.
check_threshold <- function(threshold, engine = TRUE, call = parent.frame()) {
  if (!is.numeric(threshold) || length(threshold) != 1L || !is.finite(threshold) || threshold < 0) {
    abort(c("{.arg threshold} must be a single finite number of at least 0, in the effects' units.",
            i = "On log2 data {.code threshold = log2(1.5)} tests fold changes beyond 1.5."),
          class = "argument", call = call)
  }
  if (threshold > 0 && !engine) {
    abort(c("{.arg threshold} needs the moderated test.",
            i = "Leave {.arg moderate} and {.arg null} at their defaults."),
          class = "argument", call = call)
  }
  as.double(threshold)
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

# Generators whose unif_rand() outputs lie on the lattices of the sampler.
lattice_kinds <- c("Mersenne-Twister", "L'Ecuyer-CMRG", "user-supplied")

# The rotation null tests each feature's statistic against the rotated
# ones alone: a threshold's test, and each contrast's own t beside an F,
# are the residual null's.
check_joint_threshold <- function(run, threshold, call = parent.frame()) {
  if (identical(run$null, "rotation") && threshold != 0) {
    abort("{.arg threshold} needs the residual null; the {.val rotation} null tests against 0.",
          class = "argument", call = call)
  }
  invisible()
}

# The strata residual permutations go within (Freedman and Lane 1983): the
# levels of the design's untested part, whose column space a permutation
# within them leaves as it is, so that the permuted coordinates are an
# orthogonal map of the observed ones. Refused where the samples are not
# exchangeable (missing values, weights, blocks, several variance groups),
# where the untested part is not a factor's (a covariate), and where fewer
# than `fewest` distinct permutations exist.
permutation_strata <- function(x, X, C, vg, weights, block, call, fewest = 100) {
  refuse <- function(why) {
    abort(c("The {.val permutation} null needs exchangeable samples: {why}.",
            i = "Use {.code null = \"rotation\"}, which does not."), class = "argument", call = call)
  }
  if (anyNA(x)) refuse("`x` has missing values")
  if (!is.null(weights)) refuse("it takes no `weights`")
  if (!is.null(block)) refuse("it takes no `block`")
  if (nlevels(vg) > 1L) refuse("it takes one variance group (`var_group = FALSE`)")
  qc <- qr(C)
  free <- qr.Q(qc, complete = TRUE)[, -seq_len(qc$rank), drop = FALSE]
  untested <- X %*% free
  key <- if (ncol(untested)) do.call(paste, as.data.frame(signif(untested, 10))) else rep("", nrow(X))
  strata <- match(key, unique(key))
  S <- outer(strata, seq_len(max(strata)), `==`) + 0
  rank <- if (ncol(untested)) qr(untested)$rank else 0L
  spans <- ncol(untested) == 0L || (rank == ncol(S) && qr(cbind(untested, S))$rank == rank)
  if (!spans) refuse("the design's untested terms must be factors, whose levels the samples are permuted within")
  cells <- do.call(paste, as.data.frame(signif(X, 10)))
  count <- sum(vapply(split(cells, strata), function(c) {
    lfactorial(length(c)) - sum(lfactorial(table(c)))
  }, 1))
  if (count < log(fewest) - 1e-9) {
    refuse(sprintf("the design leaves %s distinct permutations, fewer than %d",
                   format(round(exp(count))), fewest))
  }
  strata
}

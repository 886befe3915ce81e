# The checks of resample_sets(): resample_lm()'s checked call on the
# rotation null, one tested contrast, and the gene sets as its field
# `sets`. `a` from entry_args(), `env` the entry's frame, `call` its
# match.call().
check_sets_call <- function(a, env, call) {
  # resample_lm()'s settings that a set test does not take
  fixed <- list(null = "rotation", sampler = "auto", tail = "fit", moderate = TRUE,
                level = 0.95, threshold = 0, normalize = a$normalize)
  a[names(fixed)] <- fixed
  if (!isFALSE(a$parallel)) {
    abort(c("{.fn resample_sets} runs its rotations in this session: use {.code parallel = FALSE}.",
            i = "The sets' tally is not yet split into seeded streams."),
          class = "argument", call = env)
  }
  if (is_absent(a, "sets")) {
    abort("{.arg sets} is missing: give a named list of feature names or row indices.",
          class = "sets", call = env)
  }
  inputs <- check_lm_call(a, env, call)
  if (ncol(inputs$model$C) != 1L) {
    abort(c("{.fn resample_sets} tests one contrast: {.arg coef} or {.arg contrast} gave {ncol(inputs$model$C)}.",
            i = "Test each contrast in its own call."), class = "contrast", call = env)
  }
  min_size <- check_count(a$min_size, "min_size", min = 1, call = env)
  max_size <- if (is.infinite(a$max_size %||% 0) && a$max_size > 0) Inf
              else check_count(a$max_size, "max_size", min = 1, call = env)
  if (max_size < min_size) {
    abort("{.arg max_size} ({max_size}) must be at least {.arg min_size} ({min_size}).",
          class = "argument", call = env)
  }
  inputs$sets <- check_sets(a$sets, rownames(inputs$x), nrow(inputs$x), min_size, max_size, env)
  inputs$run$label <- "Rotating the gene sets' null"
  inputs
}

# The gene sets as list(index, from, given, dropped, excluded): `index` a
# named list of distinct 1-based rows of x per set kept, `from` how they
# were given, `given` each kept set's size as given, `dropped` the members
# not in x, `excluded` the names of sets outside min_size..max_size.
check_sets <- function(sets, features, m, min_size, max_size, call) {
  read <- read_sets(sets, call)
  read$sets <- lapply(read$sets, unique)
  index <- lapply(read$sets, function(s) {
    at <- if (is.character(s)) match(s, features) else {
      s <- as.double(s)
      ifelse(s >= 1 & s <= m, s, NA_real_)
    }
    as.integer(at)
  })
  given <- lengths(read$sets)
  dropped <- sum(vapply(index, function(i) sum(is.na(i)), 1L))
  index <- lapply(index, function(i) sort(unique(i[!is.na(i)])))
  size <- lengths(index)
  keep <- size >= min_size & size <= max_size
  if (!any(keep)) {
    abort(c("No set has from {min_size} to {max_size} features of {.arg x}.",
            i = "{dropped} member{?s} of {.arg sets} {?is/are} not a feature of {.arg x}."),
          class = "sets", call = call)
  }
  list(index = index[keep], from = read$from, given = given[keep], dropped = dropped,
       excluded = names(index)[!keep])
}

# The sets as a named list of character or whole-number vectors, and how
# they were given.
read_sets <- function(sets, call) {
  from <- "list"
  if (methods::is(sets, "GeneSetCollection")) {
    if (!requireNamespace("GSEABase", quietly = TRUE)) {
      abort("The {.pkg GSEABase} package is needed to read a {.cls GeneSetCollection}.",
            class = "sets", call = call)
    }
    sets <- GSEABase::geneIds(sets)
    from <- "GeneSetCollection"
  } else if (is.data.frame(sets)) {
    if (ncol(sets) != 2L) {
      abort("A data frame of {.arg sets} needs two columns, the set and the feature; it has {ncol(sets)}.",
            class = "sets", call = call)
    }
    if (anyNA(sets[[1L]]) || anyNA(sets[[2L]])) {
      abort("The data frame of {.arg sets} has missing values.", class = "sets", call = call)
    }
    f <- sets[[2L]]
    set <- as.character(sets[[1L]])
    sets <- split(if (is.factor(f)) as.character(f) else f, factor(set, unique(set)))
    from <- "data frame"
  }
  if (!is.list(sets) || !length(sets)) {
    abort("{.arg sets} must be a named list of feature names or row indices, a data frame (set, feature) or a {.cls GeneSetCollection}.",
          class = "sets", call = call)
  }
  nm <- names(sets)
  if (is.null(nm) || anyNA(nm) || any(nm == "") || anyDuplicated(nm)) {
    abort("Every set needs a name, and no two the same.", class = "sets", call = call)
  }
  ok <- vapply(sets, function(s) {
    (is.character(s) && !anyNA(s)) ||
      (is.numeric(s) && !anyNA(s) && all(is.finite(s)) && all(s == trunc(s)))
  }, TRUE)
  if (!all(ok)) {
    bad <- nm[!ok]
    abort("Each set must be feature names or whole row numbers without missing values; {.val {bad}} {?is/are} not.",
          class = "sets", call = call)
  }
  list(sets = lapply(sets, function(s) if (is.factor(s)) as.character(s) else s), from = from)
}

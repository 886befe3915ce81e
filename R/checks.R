# Argument checks shared by the exported functions. They run before any
# native call, so a rejected call never touches R's random number generator.

abort <- function(..., call = parent.frame(), .envir = parent.frame()) {
  cli::cli_abort(c(...), call = call, .envir = .envir)
}

# A numeric matrix of features x samples from a matrix or data frame.
as_feature_matrix <- function(x, arg = "x", call = parent.frame()) {
  if (is.data.frame(x)) {
    ok <- vapply(x, function(col) is.numeric(col) || is.logical(col) && all(is.na(col)), TRUE)
    if (!all(ok)) {
      abort("{.arg {arg}} must have only numeric columns.",
            x = "Column{?s} {.val {names(x)[!ok]}} {?is/are} not numeric.", call = call)
    }
    x <- as.matrix(x)
    storage.mode(x) <- "double"
  }
  if (!is.matrix(x) || !(is.numeric(x) || is.logical(x) && all(is.na(x)))) {
    abort("{.arg {arg}} must be a numeric matrix or data frame (features in rows, samples in columns).",
          x = "It is {.obj_type_friendly {x}}.", call = call)
  }
  if (is.logical(x)) storage.mode(x) <- "double"
  x
}

# The grouping of the columns as a factor without unused levels.
as_grouping <- function(group, ncol, arg = "group", call = parent.frame()) {
  if (!(is.factor(group) || is.character(group) || is.numeric(group) || is.logical(group)) ||
      !is.null(dim(group))) {
    abort("{.arg {arg}} must be a factor, character, integer or logical vector.",
          x = "It is {.obj_type_friendly {group}}.", call = call)
  }
  if (length(group) != ncol) {
    abort("{.arg {arg}} must have one entry per column of {.arg x}.",
          x = "{.arg {arg}} has {length(group)} entr{?y/ies}; {.arg x} has {ncol} column{?s}.",
          call = call)
  }
  if (anyNA(group)) {
    abort("{.arg {arg}} must not contain missing values.",
          i = "Drop the columns whose group is unknown before the call.", call = call)
  }
  droplevels(as.factor(group))
}

check_count <- function(x, arg, min = 0, call = parent.frame()) {
  if (!is.numeric(x) || length(x) != 1L || is.na(x) || x != trunc(x) || x < min ||
      x > .Machine$integer.max) {
    abort("{.arg {arg}} must be a whole number of at least {min}.", call = call)
  }
  as.integer(x)
}

check_pool <- function(pool, arg = "pool", call = parent.frame()) {
  if (!is.numeric(pool) || !is.null(dim(pool)) && length(dim(pool)) > 2L) {
    abort("{.arg {arg}} must be a numeric vector of residuals.", call = call)
  }
  if (length(pool) == 0L) abort("{.arg {arg}} must hold at least one residual.", call = call)
  if (anyNA(pool) || any(!is.finite(pool))) {
    abort("{.arg {arg}} must not contain missing or infinite values.", call = call)
  }
  as.double(pool)
}

check_scale <- function(scale, arg = "scale", call = parent.frame()) {
  if (!is.numeric(scale) || length(scale) == 0L) {
    abort("{.arg {arg}} must be a numeric vector with one scale per feature.", call = call)
  }
  if (anyNA(scale)) abort("{.arg {arg}} must not contain missing values.", call = call)
  scale
}

# One of `choices`, partially matched like match.arg(); the default (the
# whole vector of choices) gives the first.
check_choice <- function(x, choices, arg, call = parent.frame()) {
  if (identical(x, choices)) return(choices[[1L]])
  i <- if (is.character(x) && length(x) == 1L && !is.na(x)) pmatch(x, choices) else NA_integer_
  if (is.na(i)) {
    abort("{.arg {arg}} must be one of {.or {.val {choices}}}.", call = call)
  }
  choices[[i]]
}

# The native flags of a sampler: lattice mode, and which lattice. The
# L'Ecuyer-CMRG lattice is used when that is the generator the draws come
# from (`kind`: R's current one, or that of parallel blocks).
sampler_flags <- function(sampler, kind = RNGkind()[1L]) {
  c(use_lattice = as.integer(identical(sampler, "lattice")),
    cmrg_grid = as.integer(kind == "L'Ecuyer-CMRG"))
}

check_sampler <- function(sampler, kind = RNGkind()[1L], call = parent.frame()) {
  if (!is.character(sampler) || length(sampler) != 1L ||
      !sampler %in% c("sample.int", "lattice")) {
    abort("{.arg sampler} must be {.val sample.int} or {.val lattice}.", call = call)
  }
  if (sampler == "lattice" && !kind %in% lattice_kinds) {
    abort(c("The {.val lattice} sampler needs a generator whose outputs lie on its lattice.",
            x = "The current generator is {.val {kind}}.",
            i = "Use {.code sampler = \"sample.int\"} or {.code RNGkind(\"Mersenne-Twister\")}."),
          call = call)
  }
  sampler
}

# Generators whose unif_rand() outputs lie on the lattices of the sampler.
lattice_kinds <- c("Mersenne-Twister", "L'Ecuyer-CMRG", "user-supplied")

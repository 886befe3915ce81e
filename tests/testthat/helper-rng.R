# Helpers shared by the test files: generator switching and seeds, a plain-R
# replay of the lattice sampler, and condition capture with a checker for
# tables of failing calls.

# Switches R's generator for the rest of the calling test; the kind and
# .Random.seed are restored afterwards.
local_rng <- function(kind = "Mersenne-Twister", sample_kind = "Rejection",
                      env = parent.frame()) {
  old_kind <- RNGkind()
  had_seed <- exists(".Random.seed", envir = globalenv(), inherits = FALSE)
  old_seed <- if (had_seed) get(".Random.seed", envir = globalenv())
  suppressWarnings(RNGkind(kind, "Inversion", sample_kind))
  withr::defer({
    suppressWarnings(RNGkind(old_kind[1], old_kind[2], old_kind[3]))
    if (had_seed) {
      assign(".Random.seed", old_seed, envir = globalenv())
    } else if (exists(".Random.seed", envir = globalenv(), inherits = FALSE)) {
      rm(".Random.seed", envir = globalenv())
    }
  }, envir = env)
  set.seed(1)
}

get_seed <- function() get(".Random.seed", envir = globalenv())

# The generator state after `expr` is evaluated from set.seed(seed).
seed_after <- function(seed, expr) {
  set.seed(seed)
  force(expr)
  .Random.seed
}

# The lattice sampler in plain R. Each attempt reads one runif() output,
# maps it to its lattice value w and accepts w below n * stride. Returns the
# 1-based indices and the number of runif() outputs consumed.
lattice_replay <- function(n, size, cmrg, batch = 2 * size + 20) {
  grid <- if (cmrg) 4294967087 else 4294967296
  n_int <- trunc(n)
  stride <- grid %/% n_int
  limit <- n_int * stride
  u <- runif(batch)
  if (cmrg) {
    x <- u * 4294967088
    w <- floor(x + 0.5) - 1  # v = 0 gives -1: always rejected
  } else {
    w <- floor(u * 4294967296)
  }
  ok <- which(w >= 0 & w < limit)
  stopifnot(length(ok) >= size)
  list(index = as.integer(w[ok[seq_len(size)]] %/% stride + 1),
       used = if (size == 0) 0L else ok[size])
}

# The linear model's pool draws in plain R, continuing R's stream: a range
# of at most 2^15 in halves mode (each runif() output's lattice value w
# gives its high and then its low 16 bits as candidates, each accepted
# below n * floor(K / n), K = 65535 for L'Ecuyer-CMRG's high half, else
# 2^16; L'Ecuyer-CMRG's w from 65535 * 2^16 on rejected whole), a larger
# one by the lattice replay. Consumes the outputs the sampler consumes.
pool_lattice_draw <- function(n, size, cmrg) {
  if (size == 0) return(integer(0))
  seed <- .Random.seed
  if (n > 2^15) {
    r <- lattice_replay(n, size, cmrg)
  } else {
    u <- runif(2 * size + 20)
    w <- if (cmrg) floor(u * 4294967088 + 0.5) - 1 else floor(u * 4294967296)
    whole <- w >= 0 & (!cmrg | w < 65535 * 65536)
    s <- c(if (cmrg) 65535 else 65536, 65536) %/% n
    hi <- w %/% 65536
    lo <- w %% 65536
    cand <- c(rbind(ifelse(whole & hi < n * s[1], hi %/% s[1], NA),
                    ifelse(whole & lo < n * s[2], lo %/% s[2], NA)))
    ok <- which(!is.na(cand))
    stopifnot(length(ok) >= size)
    r <- list(index = as.integer(cand[ok[seq_len(size)]] + 1), used = ceiling(ok[size] / 2))
  }
  assign(".Random.seed", seed, envir = globalenv())
  runif(r$used)
  r$index
}

# Indices the sampler draws from set.seed(seed) (by sample.int() or the
# lattice replay), and the seed after them.
draws_ref <- function(seed, n, size, sampler, cmrg = FALSE) {
  set.seed(seed)
  k <- if (sampler == "sample.int") {
    sample.int(n, size, replace = TRUE)
  } else {
    r <- lattice_replay(n, size, cmrg)
    set.seed(seed)
    runif(r$used)
    r$index
  }
  list(k = k, seed = .Random.seed)
}

# Runs `expr` with no .Random.seed at all and reports whether it made one:
# entering an RNG scope would have seeded the generator and stored it.
touches_generator <- function(expr) {
  saved <- .Random.seed
  on.exit(assign(".Random.seed", saved, envir = globalenv()))
  rm(".Random.seed", envir = globalenv())
  try(expr, silent = TRUE)
  exists(".Random.seed", envir = globalenv(), inherits = FALSE)
}

# The Rcpp condition of a failed call.
native_error <- function(expr) {
  tryCatch({
    expr
    NULL
  }, error = function(e) e)
}

expect_native_error <- function(expr, message, class = "Rcpp::exception") {
  err <- native_error(expr)
  expect_identical(class(err)[1], class)
  expect_identical(conditionMessage(err), message)
}

# Checks a table of calls that must fail. A case is list(call, message) or
# list(call, message, class); `call` is a quoted call, or the argument list
# of `routine`. A message that begins with a routine's name and a colon is
# that routine's own check: it must match exactly and, unless another class
# is given, come as an Rcpp::exception. Other messages (Rcpp's conversions,
# R's allocator) match exactly, or only in part when `partial`. A class is
# checked as the whole class vector of the condition. `generator`:
# "untouched" reruns each call without a .Random.seed and expects none to
# appear (no RNG scope was entered), "kept" expects .Random.seed as it was
# before the table, "any" checks nothing.
expect_error_table <- function(cases, routine = NULL, partial = FALSE,
                               generator = c("untouched", "kept", "any")) {
  generator <- match.arg(generator)
  env <- parent.frame()
  run <- function(call) {
    if (is.null(routine)) eval(call, env) else do.call(.Call, c(list(routine), call))
  }
  before <- if (generator == "kept") get_seed()
  for (case in cases) {
    message <- case[[2]]
    info <- paste(deparse(case[[1]]), collapse = " ")
    err <- native_error(run(case[[1]]))
    own <- grepl("^c[tf]_[a-z_]+: ", message)
    if (partial && !own) {
      expect_match(conditionMessage(err), message, fixed = TRUE, info = info)
    } else {
      expect_identical(conditionMessage(err), message, info = info)
    }
    class <- if (length(case) >= 3) case[[3]] else if (own) "Rcpp::exception"
    if (!is.null(class)) {
      expected <- if (class == "simpleError") {
        c("simpleError", "error", "condition")
      } else {
        c(class, "C++Error", "error", "condition")
      }
      expect_identical(class(err), expected, info = info)
    }
    if (generator == "untouched") {
      expect_false(touches_generator(run(case[[1]])), info = info)
    } else if (generator == "kept") {
      expect_identical(get_seed(), before, info = info)
    }
  }
}

# Helpers shared by the test files: generator switching, a plain-R replay of
# the lattice sampler, and condition capture.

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

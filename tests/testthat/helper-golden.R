# The golden cases' runner, shared by test-golden.R and tools/make-golden.R
# (which sources this file), so that the fixture is checked exactly as it
# was recorded. Plain R: no testthat here.

# Large inputs are stored as recipes: values from..from + n - 1 of one fixed
# sequence of exact doubles (multiples of 1/1024), as a matrix when dim is
# given. No generator is involved.
ramp_pool <- function(n, from = 1) ((as.double(from - 1 + seq_len(n)) * 7919) %% 10007 - 5003) / 1024
ramp <- function(n, from = 1, dim = NULL) structure(list(n = n, from = from, dim = dim), class = "qb_ramp")
resolve <- function(a) {
  if (!inherits(a, "qb_ramp")) return(a)
  v <- ramp_pool(a$n, if (is.null(a$from)) 1 else a$from)
  if (!is.null(a$dim)) dim(v) <- a$dim
  v
}

# Runs one case from its generator kind and seed: the routine's result and
# .Random.seed before and after the call. Leaves the case's generator
# kind in place.
run_golden_case <- function(case) {
  suppressWarnings(RNGkind(case$kind[1], case$kind[2], case$kind[3]))
  set.seed(case$seed)
  sym <- getNativeSymbolInfo(case$routine, PACKAGE = "quillbrook")
  before <- get(".Random.seed", envir = globalenv())
  result <- suppressWarnings(do.call(.Call, c(list(sym), lapply(case$args, resolve))))
  list(result = result, before = before, after = get(".Random.seed", envir = globalenv()))
}

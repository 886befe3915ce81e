#' Draw uniform random indices
#'
#' Draws `size` indices from `1:n`, uniformly and with replacement, from R's
#' random number generator.
#'
#' With `sampler = "sample.int"` every index is one call of R's own
#' `R_unif_index()`, so the result equals
#' `sample.int(n, size, replace = TRUE)` from the same seed (and depends on
#' `RNGkind()`'s sample kind). With `sampler = "lattice"` every index takes
#' one [runif()] output `u`, reads back the integer `j` that the generator
#' scaled to produce it (`j = u * 2^32` for Mersenne-Twister,
#' `j = round(u * 4294967088) - 1` for L'Ecuyer-CMRG) and returns
#' `j %/% floor(N / n) + 1`, where `N` is the number of lattice points; values
#' of `j` at or above `n * floor(N / n)` are rejected and redrawn, so every
#' index is exactly equally likely. It costs less than [sample.int()]'s
#' path, which draws whole bits and so may reject up to half of its draws,
#' where the lattice rejects almost none (`bench/README.md` has the
#' figures). The lattice sampler
#' fails with an error when the
#' generator's outputs are not on its lattice.
#'
#' @param n Number of items to choose from, a whole number from 1 to
#'   `.Machine$integer.max`.
#' @param size Number of indices to draw.
#' @param sampler `"sample.int"` or `"lattice"`.
#' @return An integer vector of length `size` with values in `1:n`.
#' @examples
#' set.seed(7)
#' sample_index(10, 5)
#' set.seed(7)
#' sample.int(10, 5, replace = TRUE)
#' set.seed(7)
#' sample_index(10, 5, sampler = "lattice")
#' @export
sample_index <- function(n, size, sampler = "sample.int") {
  if (!is.numeric(n) || length(n) != 1L || is.na(n) || n != trunc(n) || n < 1 ||
      n > .Machine$integer.max) {
    abort("{.arg n} must be a whole number from 1 to 2147483647.", class = "argument")
  }
  if (!is.numeric(size) || length(size) != 1L || is.na(size) || size != trunc(size) ||
      size < 0 || size > 2^52) {
    abort("{.arg size} must be a whole number of at least 0.", class = "argument")
  }
  sampler <- check_sampler(sampler)
  flags <- sampler_flags(sampler)
  native_ct_sample_idx(as.double(n), as.double(size), flags[["use_lattice"]],
        flags[["cmrg_grid"]])
}

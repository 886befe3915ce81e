#' quillbrook: per-feature two-group and one-way statistics with resampled nulls
#'
#' Features (genes, proteins, ...) are the rows of a numeric matrix and
#' samples its columns. quillbrook computes, for every row at once, the Welch
#' t statistic and pooled standard deviation of two groups ([row_welch()]) and
#' the one-way analysis-of-variance F statistic and root mean square error of
#' several classes ([row_oneway()]), and simulates their null distributions by
#' drawing residuals from a pool ([simulate_two_group()], [simulate_oneway()])
#' or by permuting values within classes ([permute_oneway()]).
#'
#' @section Reproducibility:
#' Every random number is drawn from R's own generator, in a fixed order, so
#' `set.seed()` reproduces every simulation exactly, on any machine. Two
#' samplers turn the generator's output into indices: `"sample.int"` draws
#' exactly what [sample.int()] draws (it depends on `RNGkind()`'s sample kind),
#' and `"lattice"` maps each [runif()] output back to the integer lattice
#' of the generator and draws by exact rejection, which is faster but needs a
#' generator whose outputs lie on that lattice (Mersenne-Twister and
#' L'Ecuyer-CMRG; R's older generators do not).
#'
#' @keywords internal
#' @useDynLib quillbrook, .registration = TRUE
#' @importFrom Rcpp evalCpp
"_PACKAGE"

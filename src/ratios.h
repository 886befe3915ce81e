// The variance groups' ratios: the features that inform them, and the sums
// over features that their marginal likelihood and its first and second
// derivatives need, each in one pass over the groups' sums of squares; and
// the median that sets their working scale; the Cholesky factor of the
// Newton steps toward their maximum.
#ifndef QUILLBROOK_RATIOS_H
#define QUILLBROOK_RATIOS_H

#include <Rcpp.h>

extern "C" {
SEXP nt_ratio_sums(SEXP ss, SEXP total, SEXP scale, SEXP cc, SEXP d0);
SEXP nt_ratio_prep(SEXP ss, SEXP d, SEXP row_scale, SEXP col_scale, SEXP use);
SEXP nt_median(SEXP x);
SEXP nt_chol(SEXP a);
}

#endif

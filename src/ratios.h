// The variance groups' ratios: the features that inform them, and the sums
// over features that their marginal likelihood and its first and second
// derivatives need, each in one pass over the groups' sums of squares.
#ifndef QUILLBROOK_RATIOS_H
#define QUILLBROOK_RATIOS_H

#include <Rcpp.h>

extern "C" {
SEXP nt_ratio_sums(SEXP ss, SEXP total, SEXP scale, SEXP cc, SEXP d0);
SEXP nt_ratio_prep(SEXP ss, SEXP d, SEXP row_scale, SEXP col_scale, SEXP use);
}

#endif

// The sums over features that the marginal likelihood of the variance
// groups' ratios and its first and second derivatives need, in one pass
// over the groups' sums of squares.
#ifndef QUILLBROOK_RATIOS_H
#define QUILLBROOK_RATIOS_H

#include <Rcpp.h>

extern "C" {
SEXP nt_ratio_sums(SEXP ss, SEXP total, SEXP scale, SEXP cc, SEXP d0);
}

#endif

// The linear-model null's pools: the normal scores of the fitted features'
// studentised residuals, one pool per variance group.
#ifndef QUILLBROOK_POOLS_H
#define QUILLBROOK_POOLS_H

#include <Rcpp.h>

extern "C" {
SEXP nt_residual_scores(SEXP parts, SEXP df, SEXP rss, SEXP v, SEXP groups);
}

#endif

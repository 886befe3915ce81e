// The linear model's fit of every feature, one pattern of samples at a
// time, without copies of the data: each feature's values present are
// read from the data, rescaled and whitened on the fly, and only its
// per-feature summaries (and, for the features that fill the null's pools,
// its studentised residuals) are returned. Also each row's
// rescaling unit, a power of two near its largest finite absolute value.
#ifndef QUILLBROOK_LM_FIT_H
#define QUILLBROOK_LM_FIT_H

#include <Rcpp.h>

extern "C" {
SEXP nt_lm_fit(SEXP x, SEXP unit, SEXP rows, SEXP pattern, SEXP pool, SEXP threads);
SEXP nt_row_unit(SEXP x);
}

#endif

// The sums behind a result's fingerprint of its data, in one pass over the
// values without a copy.
#ifndef QUILLBROOK_RECORDS_H
#define QUILLBROOK_RECORDS_H

#include <Rcpp.h>

extern "C" {
SEXP nt_fingerprint(SEXP x);
}

#endif

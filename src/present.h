// Classical statistics of the features on their own values: what the
// moderated tests report beside their moderated statistics.
#ifndef QUILLBROOK_PRESENT_H
#define QUILLBROOK_PRESENT_H

#include <Rcpp.h>

extern "C" {
SEXP nt_welch_rows(SEXP x, SEXP unit, SEXP cols1, SEXP cols2);
}

#endif

// Null replicates drawn from class residual pools and tallied against the
// observed statistics as they are made, so that no replicate is kept in
// memory or handed back to R.
#ifndef QUILLBROOK_TALLY_H
#define QUILLBROOK_TALLY_H

#include <Rcpp.h>

extern "C" {
SEXP nt_draw_tally(SEXP pool, SEXP offsets, SEXP rows, SEXP labels, SEXP k,
                   SEXP scale, SEXP scale_df, SEXP prior_df, SEXP prior_var,
                   SEXP statistic, SEXP obs, SEXP nsim, SEXP keep,
                   SEXP use_lattice, SEXP cmrg_grid, SEXP weight);
}

#endif

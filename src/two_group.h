// Two-group statistics: per-feature pooled SD and Welch t, observed from
// indexed pool values or simulated from a residual pool.
#ifndef QUILLBROOK_TWO_GROUP_H
#define QUILLBROOK_TWO_GROUP_H

#include <Rcpp.h>

#include <cstdint>

// Means of one group's sample-major block (`n` samples of `rows` values)
// and its squared deviations, added to `pooled_ss` and, when `own` is
// given, to the group's own sums; every sum runs in sample order.
void block_moments(const double* block, int rows, int n, double* mean,
                   double* pooled_ss, double* own);

// sp = sqrt(pooled_ss / (n1 + n2 - 2)) for `rows` features.
void pooled_sd(const double* pooled_ss, int n1, int n2, int rows, double* sp);

// Welch t of group 1 minus group 2 for each of `rows` features, from the
// group means and sums of squared deviations. `se` is scratch space of
// `rows` doubles for the standard errors (one R sqrt evaluation for all).
void welch_t(const double* mean1, const double* mean2, const double* ss1,
             const double* ss2, int n1, int n2, int rows, double* se,
             double* t);

extern "C" {
SEXP ct_stats_idx(SEXP pool, SEXP idx1, SEXP idx2, SEXP rows, SEXP n1, SEXP n2,
                  SEXP scale, SEXP want_t);
SEXP ct_sim_blocks(SEXP pool, SEXP rows, SEXP n1, SEXP n2, SEXP scale,
                   SEXP nsim, SEXP use_lattice, SEXP cmrg_grid);
SEXP ct_sim_final(SEXP pool, SEXP rows, SEXP n1, SEXP n2, SEXP scale,
                  SEXP use_lattice, SEXP cmrg_grid);
SEXP ct_block_sim(SEXP pool, SEXP rows, SEXP n1, SEXP n2, SEXP scale,
                  SEXP nsim, SEXP want_t);
}

#endif

// Null replicates of the moderated linear model, tallied as they are drawn.
//
// The model is fitted in whitened form: each sample is divided by the
// standard deviation of its variance group, so that every whitened error
// has the feature's one variance sigma^2. A feature belongs to a pattern
// (the samples it has values for, ordered by variance group) with an
// orthonormal basis Q of its whitened design and a matrix M that turns the
// coordinates c = Q'y into the tested contrasts, standardised so that
// u = M c has covariance sigma^2 I. A replicate of feature j is
// y = sigma*_j z with z drawn from the variance groups' pools; its
// statistic is t = u / sqrt(v) (one contrast) or F = |u|^2 / (q v) (q
// contrasts), v the moderated residual variance.
#ifndef QUILLBROOK_LM_H
#define QUILLBROOK_LM_H

#include <Rcpp.h>

#include <memory>

#include "tally.h"

// model: q, statistic (kLmT or kLmF), counts, rank, df, basis, contrast;
// draw: pool, offsets, pattern, prior_df, ref_df, back_df, back.
std::unique_ptr<Replicates> lm_replicates(const Rcpp::List& model, const Rcpp::List& draw,
                                          int use_lattice, int cmrg_grid);

#endif

// The rotation null (Langsrud 2005) of all features at once: in each
// replicate one uniformly random rotation of the residual space, the same
// for every feature, so that the features' dependence is kept.
//
// Each feature i comes as a coordinate vector z_i of length d_i (column i
// of a d x m matrix; entries past d_i are not read, so a feature with
// missing values may leave NA there): the first q are its tested
// coordinates, standardised so that under the model they have covariance
// sigma_i^2 I (one contrast divided by its unscaled standard deviation;
// several, whitened by their unscaled covariance), the others its residual
// coordinates on an orthonormal basis of its residual space. Then no
// unscaled factor is needed: with u = z[1:q], r = |z|^2 - |u|^2 (at least
// 0), s2 = r / (d_i - q) and the moderated variance
//   s2post = (d0 s0sq_i + (d_i - q) s2) / (d0 + d_i - q)
// (s0sq_i when d0 is infinite, s2 when d0 is 0), the statistic is
// t = u_1 / sqrt(s2post) for q = 1 and F = |u|^2 / (q s2post) for q > 1,
// limma's moderated t and F. Its extremeness is |t|, or F.
//
// A replicate draws a q x d frame G of standard normals by norm_rand(),
// row after row, and orthonormalises the rows by modified Gram-Schmidt
// (Haar distributed: the Q of a Gaussian matrix's QR with R's diagonal
// positive). A feature with d_i < d takes the leading q x d_i block of the
// same G, orthonormalised on its own, so it is Haar in its own dimension;
// the frame of each distinct d_i is made once per replicate. Its rotated
// coordinates are u* = frame z_i and r* = |z_i|^2 - |u*|^2, and its
// statistic is computed from them by the very code of the observed one
// (an identity frame gives back the observed statistic bit for bit), with
// the same prior: the prior fitted to the observed data is not refitted.
//
// The replicates feed the tally as every source does, and a JointTally
// (tally.h): maxT counts, each replicate's maximum, BH's discoveries.
// With gene sets (draw$sets, q = 1) a SetTally (sets.h) takes each
// replicate's signed t's too.
#ifndef QUILLBROOK_ROTATION_H
#define QUILLBROOK_ROTATION_H

#include <Rcpp.h>

#include <memory>

#include "tally.h"

// model: q, prior_df, prior_var (length 1 or rows), optionally statistic;
// draw: z, d, optionally order (1-based, by decreasing observed
// extremeness), thresholds (decreasing), ref_df, back_df, back.
std::unique_ptr<Replicates> rotation_replicates(const Rcpp::List& model, const Rcpp::List& draw);

extern "C" {
// The observed statistics of the rotation null's features:
// list(statistic, extremeness, s2, s2_post, df), df = d - q.
SEXP nt_rotation_stats(SEXP z, SEXP d, SEXP q, SEXP prior_var, SEXP prior_df);
}

#endif

// Gene-set statistics on the rotation null: every set tested from the same
// rotations in one pass, each set's statistic made from its members'
// rotated moderated t's (Wu et al. 2010, roast; here for all sets at once).
//
// Sets come as CSR: offsets (S + 1, 0-based, increasing) and members
// (0-based feature indices), built in R. Per replicate, with t the
// replicate's signed statistics of all features and tbar their mean:
//   mean   A_s = mean of t over set s (directional, fry's "mean");
//   mixed  B_s = mean of t^2 over s (non-directional);
//   comp   C_s = A_s - tbar (the set against all features; its null is
//          the same rotations', so the correlation within the set is the
//          joint null's own).
// Their extremeness is |A|, B and |C|. For each set and statistic the
// tally keeps: the count of replicates at least as extreme as the
// observed, the sum of the squared statistic over the replicates (its
// null second moment; A and C are symmetric about 0 under rotation, B's
// mean and second moment are kept for a moment-matched scale), and the
// `cap` largest extremeness values, for a pooled tail fit in R past the
// floor (R/stage_sets.R). Memory: S x (counts, moments, cap values), not
// in the replicates; a replicate allocates nothing.
#ifndef QUILLBROOK_SETS_H
#define QUILLBROOK_SETS_H

#include <Rcpp.h>

#include <cstdint>
#include <vector>

#include "host.h"
#include "tally.h"

class SetTally {
 public:
  // observed: every feature's observed signed t (rows of them).
  SetTally(const double* observed, std::int64_t rows, const Rcpp::List& sets);
  // One replicate's signed t of every feature, in feature order.
  void replicate(const double* t);
  // Work of one replicate, for the interrupt poll.
  std::int64_t work() const { return static_cast<std::int64_t>(members_.size()) + rows_; }
  void append(std::vector<named_vector>& out) const;

  static const int kCap = 64;

 private:
  // the three statistics of every set from one vector of t's
  void statistics(const double* t, double* a, double* b, double* c) const;

  std::int64_t rows_;
  int sets_;
  std::vector<int> offsets_, members_;
  std::vector<double> obs_a_, obs_b_, obs_c_;  // observed statistics
  std::vector<double> a_, b_, c_;             // the replicate's
  Rcpp::NumericVector count_, moment_;        // S x 3 and S x 4 (sum A^2, B, B^2, C^2)
  std::vector<TopValues> top_;                // S x 3
  int done_;
};

#endif

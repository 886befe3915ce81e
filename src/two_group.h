// Two-group statistics: per-feature pooled SD and Welch t, observed from
// indexed pool values or simulated from a residual pool.
#ifndef QUILLBROOK_TWO_GROUP_H
#define QUILLBROOK_TWO_GROUP_H

#include <Rcpp.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "host.h"
#include "numeric.h"
#include "sampler.h"

// Means of one group's sample-major block (`n` samples of `rows` values)
// and its squared deviations, added to `pooled_ss` and to the group's own
// sums `own`, each when given; every sum runs in sample order. The
// moments of every two-group statistic, observed or simulated, come from
// here. A `poll`, when given, hears of every sample of each pass.
void block_moments(const double* block, int rows, int n, double* mean,
                   double* pooled_ss, double* own, StopPoll* poll = nullptr);

// sp = sqrt(pooled_ss / (n1 + n2 - 2)) for `rows` features.
void pooled_sd(const double* pooled_ss, int n1, int n2, int rows, double* sp);

// Welch t of group 1 minus group 2 for each of `rows` features, from the
// group means and sums of squared deviations. `se` is scratch space of
// `rows` doubles for the standard errors (one R sqrt evaluation for all).
// Welch's t from its parts, shared by every routine that computes one:
// the squared standard error of the difference from the groups' sums of
// squares and sizes, and the ratio, with t = 0 for identical groups rather
// than 0 / 0.
inline double welch_se2(double ss1, double ss2, double a, double b) {
  return (ss1 / (a - 1.0)) / a + (ss2 / (b - 1.0)) / b;
}

inline double welch_ratio(double d, double se) {
  return (std::fabs(d) < 1e-6 && se < 1e-6) ? 0.0 : d / se;
}

void welch_t(const double* mean1, const double* mean2, const double* ss1,
             const double* ss2, int n1, int n2, int rows, double* se,
             double* t);

// Working arrays of one two-group data set: the sample block of the group
// being built (both groups in turn, each from position 0), and the
// per-feature moments. Allocated once per call, reused by every replicate.
struct TwoGroupWorkspace {
  std::vector<double> block;  // max(n1, n2) samples of `rows` values
  std::vector<double> mean1;
  std::vector<double> mean2;
  std::vector<double> ss1;
  std::vector<double> ss2;
  std::vector<double> pooled_ss;

  // A negative or oversized block fails with the standard library's length
  // error before anything else is allocated.
  TwoGroupWorkspace(int rows, int n1, int n2)
      : block(make_buffer<double>(static_cast<i64>(std::max(n1, n2)) * rows)),
        mean1(make_buffer<double>(rows)),
        mean2(make_buffer<double>(rows)),
        ss1(make_buffer<double>(rows)),
        ss2(make_buffer<double>(rows)),
        pooled_ss(make_buffer<double>(rows)) {}

  // Moments of the group now in `block` into mean1 (group 1) or mean2, and
  // into its own sums of squares only when `own` (Welch t needs them).
  void moments(int group, int rows, int n, bool own);

  void welch(int n1, int n2, int rows, double* se, double* t) const;
};

// The replicates of ct_block_sim, one after another: each group's block of
// cells drawn without replacement from the pool when it holds enough
// values, with replacement otherwise. `next` writes a replicate's pooled
// SDs and, with want_t, its Welch t; it draws, so only inside an RNG scope.
// The arguments are the caller's to check.
class TwoGroupBlocks {
 public:
  // `draws`: whether any replicate will be drawn (a permutation buffer as
  // long as the pool is made only then).
  TwoGroupBlocks(const double* pool, i64 npool, const double* scale, int rows, int n1, int n2,
                 bool want_t, bool draws);
  // A `poll`, when given, hears of the draws' work.
  void next(double* sp, double* t, StopPoll* poll = nullptr);
  bool bad() const { return bad_ || with_replacement_.bad_index; }

 private:
  void draw_block(i64 q, StopPoll* poll);

  const double* pool_;
  i64 npool_;
  const double* scale_;
  int rows_, n1_, n2_;
  i64 q1_, q2_;
  bool want_t_;
  TwoGroupWorkspace ws_;
  std::vector<double> se_;
  std::vector<int> perm_;
  IndexSampler with_replacement_;
  bool bad_;
};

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

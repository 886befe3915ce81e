// Multi-class statistics: per-feature one-way ANOVA F and rmse, observed,
// from residual draws, and under permutation within classes.
#ifndef QUILLBROOK_ANOVA_H
#define QUILLBROOK_ANOVA_H

#include <Rcpp.h>

#include <cfloat>
#include <vector>

#include "host.h"
#include "numeric.h"

// The within-class sum of squares is accumulated in x87 extended precision
// (64-bit significand), as in the results this package reproduces. Where
// long double is another format the last bits of F and rmse may differ;
// such a build must opt in to that knowingly.
#if LDBL_MANT_DIG != 64 && !defined(QUILLBROOK_ALLOW_OTHER_LONG_DOUBLE)
#error "quillbrook needs long double with a 64-bit significand (x87 extended); define QUILLBROOK_ALLOW_OTHER_LONG_DOUBLE to build with results that may differ in the last bits"
#endif

struct AnovaWorkspace {
  std::vector<double> class_means;  // k x rows, class-major
  std::vector<double> grand_means;  // rows
  std::vector<double> class_counts;  // k
  std::vector<double> ss_between;  // rows
  std::vector<long double> ss_within;  // rows

  AnovaWorkspace(int rows, int k);
};

// F and rmse of every feature of a sample-major block `values` (ncols
// samples of `rows` doubles) with 0-based labels in [0, k), which the
// caller has checked. The one-way F of every routine and null comes from
// here. Without `rmse_out` only F is made (no call into R).
// A `poll`, when given, hears of every tile of features.
void anova_stats(const double* values, int rows, int ncols, int k,
                 const int* labels, AnovaWorkspace& ws, double* f_out,
                 double* rmse_out, StopPoll* poll = nullptr);

// The class labels of columns grouped by class (the first sizes[0] columns
// are class 0, and so on), checked against the columns with cf_sim_perm's
// messages; returns the largest class block (size x rows values).
i64 class_labels(const Rcpp::IntegerVector& sizes, int ncols, int rows, std::vector<int>& labels);

// The replicates of cf_sim_perm, one after another: the values of each
// class's columns permuted within the class, times the scale of the row
// each lands in, and their F and rmse. `next` draws, so only inside an RNG
// scope; z (rows x ncols, classes in column blocks) and scale are the
// caller's to keep alive and check.
class ClassPermutations {
 public:
  ClassPermutations(const double* z, int rows, int ncols, const int* sizes, int k,
                    const double* scale, std::vector<int> labels, i64 largest);
  void next(double* f, double* rmse, StopPoll* poll = nullptr);
  bool bad() const { return bad_; }

 private:
  const double* z_;
  int rows_, ncols_;
  const int* sizes_;
  int k_;
  const double* scale_;
  std::vector<int> labels_;
  std::vector<double> permuted_;
  AnovaWorkspace ws_;
  std::vector<int> index_;
  bool bad_;
};

extern "C" {
SEXP cf_stats(SEXP z, SEXP g, SEXP k);
SEXP cf_sim_draw(SEXP pool, SEXP rows, SEXP n, SEXP scale, SEXP g, SEXP k,
                 SEXP use_lattice, SEXP cmrg_grid);
SEXP cf_sim_perm(SEXP z, SEXP sizes, SEXP scale, SEXP nsim);
}

#endif

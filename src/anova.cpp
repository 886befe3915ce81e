#include "numeric.h"

#include "anova.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <utility>

#include "host.h"
#include "sampler.h"

namespace {

// Every label must be a class number in [0, k); the kernel trusts them.
void check_labels(const int* g, i64 n, int k, const char* routine) {
  for (i64 i = 0; i < n; ++i) {
    if (g[i] < 0 || g[i] >= k) Rcpp::stop("%s: class index out of range", routine);
  }
}

}  // namespace

AnovaWorkspace::AnovaWorkspace(int rows, int k)
    : class_means(make_buffer<double>(static_cast<i64>(k) * rows)),
      grand_means(make_buffer<double>(rows)),
      class_counts(make_buffer<double>(k)),
      ss_between(make_buffer<double>(rows)),
      ss_within(make_buffer<long double>(rows)) {}

namespace {

// Features per tile of the kernel: the tile's values of every sample stay in
// cache between the pass that sums them and the pass that squares their
// deviations, so the data is read from memory once.
const int kAnovaTile = 256;

// Within-class sums of squares of features j0 .. j0 + 3 in four extended
// accumulators that stay in registers over all samples, instead of an
// 80-bit load and store per value.
inline void within4(const double* values, int rows, int ncols,
                    const int* labels, const double* cm, int j0,
                    long double* ssw) {
  long double a0 = 0.0L, a1 = 0.0L, a2 = 0.0L, a3 = 0.0L;
  for (int i = 0; i < ncols; ++i) {
    const double* x = values + static_cast<i64>(i) * rows + j0;
    const double* m = cm + static_cast<i64>(labels[i]) * rows + j0;
    const double d0 = x[0] - m[0];
    const double d1 = x[1] - m[1];
    const double d2 = x[2] - m[2];
    const double d3 = x[3] - m[3];
    const double q0 = d0 * d0;  // squared in double, summed in extended
    const double q1 = d1 * d1;
    const double q2 = d2 * d2;
    const double q3 = d3 * d3;
    a0 = a0 + static_cast<long double>(q0);
    a1 = a1 + static_cast<long double>(q1);
    a2 = a2 + static_cast<long double>(q2);
    a3 = a3 + static_cast<long double>(q3);
  }
  ssw[j0] = a0;
  ssw[j0 + 1] = a1;
  ssw[j0 + 2] = a2;
  ssw[j0 + 3] = a3;
}

// m[j] += x[j] and gm[j] += x[j]: the three arrays never overlap (class
// sums, overall sums, data), which lets the compiler use vector adds.
inline void add_sample(double* __restrict m, double* __restrict gm,
                       const double* __restrict x, int len) {
  for (int j = 0; j < len; ++j) {
    m[j] += x[j];
    gm[j] += x[j];
  }
}

inline void within1(const double* values, int rows, int ncols,
                    const int* labels, const double* cm, int j,
                    long double* ssw) {
  long double a = 0.0L;
  for (int i = 0; i < ncols; ++i) {
    const double d = values[static_cast<i64>(i) * rows + j] -
                     cm[static_cast<i64>(labels[i]) * rows + j];
    const double q = d * d;
    a = a + static_cast<long double>(q);
  }
  ssw[j] = a;
}

}  // namespace

// Every quantity of the kernel is per feature except the class counts, so
// the features are processed tile by tile; within a feature every sum still
// takes its terms in sample order (and the between-class sum in class
// order), which is all the results depend on.
void anova_stats(const double* values, int rows, int ncols, int k,
                 const int* labels, AnovaWorkspace& ws, double* f_out,
                 double* rmse_out, StopPoll* poll) {
  double* cm = ws.class_means.data();
  double* gm = ws.grand_means.data();
  double* counts = ws.class_counts.data();
  double* ssb = ws.ss_between.data();
  long double* ssw = ws.ss_within.data();
  std::fill(ws.class_means.begin(), ws.class_means.end(), 0.0);
  std::fill(ws.grand_means.begin(), ws.grand_means.end(), 0.0);
  std::fill(ws.class_counts.begin(), ws.class_counts.end(), 0.0);
  std::fill(ws.ss_between.begin(), ws.ss_between.end(), 0.0);
  // ss_within needs no zeroing: every element is assigned below.

  for (int i = 0; i < ncols; ++i) counts[labels[i]] += 1.0;
  const double dn = static_cast<double>(ncols);
  const double df_within = static_cast<double>(ncols) - static_cast<double>(k);
  const double df_between = static_cast<double>(k) - 1.0;

  for (int j0 = 0; j0 < rows; j0 += kAnovaTile) {
    const int j1 = std::min(rows, j0 + kAnovaTile);
    for (int i = 0; i < ncols; ++i) {
      add_sample(cm + static_cast<i64>(labels[i]) * rows + j0, gm + j0,
                 values + static_cast<i64>(i) * rows + j0, j1 - j0);
    }
    for (int c = 0; c < k; ++c) {
      double* m = cm + static_cast<i64>(c) * rows;
      for (int j = j0; j < j1; ++j) m[j] = m[j] / counts[c];
    }
    for (int j = j0; j < j1; ++j) gm[j] = gm[j] / dn;
    for (int c = 0; c < k; ++c) {
      const double* m = cm + static_cast<i64>(c) * rows;
      for (int j = j0; j < j1; ++j) {
        const double d = m[j] - gm[j];
        ssb[j] = (d * d) * counts[c] + ssb[j];
      }
    }
    int j = j0;
    for (; j + 4 <= j1; j += 4) within4(values, rows, ncols, labels, cm, j, ssw);
    for (; j < j1; ++j) within1(values, rows, ncols, labels, cm, j, ssw);
    for (j = j0; j < j1; ++j) {
      const double w = static_cast<double>(ssw[j]);
      const double msw = w / df_within;
      f_out[j] = (ssb[j] / df_between) / msw;
      if (rmse_out != nullptr) rmse_out[j] = msw;
    }
    if (poll != nullptr) (*poll)(static_cast<i64>(j1 - j0) * ncols);
  }
  if (rmse_out != nullptr) host_sqrt(rmse_out, rows);
}

namespace {

// list(F, rmse) of a sample-major block, as cf_stats and cf_sim_draw return it.
Rcpp::List oneway_result(const double* values, int rows, int ncols, int k, const int* labels) {
  Rcpp::NumericVector f = new_zero_numeric(rows);
  Rcpp::NumericVector rmse = new_zero_numeric(rows);
  AnovaWorkspace ws(rows, k);
  anova_stats(values, rows, ncols, k, labels, ws, f.begin(), rmse.begin());
  return named_pair(named_vector("F", f), named_vector("rmse", rmse));
}

}  // namespace

extern "C" SEXP cf_stats(SEXP z_, SEXP g_, SEXP k_) {
  BEGIN_RCPP
  Rcpp::NumericMatrix z(z_);
  const int rows = z.nrow();
  Rcpp::IntegerVector g(g_);
  const int k = Rcpp::as<int>(k_);
  const int ncols = z.ncol();
  if (static_cast<i64>(g.size()) != ncols) {
    Rcpp::stop("cf_stats: length(g) != ncol(z)");
  }
  check_labels(g.begin(), ncols, k, "cf_stats");

  return oneway_result(z.begin(), rows, ncols, k, g.begin());
  END_RCPP
}

extern "C" SEXP cf_sim_draw(SEXP pool_, SEXP rows_, SEXP n_, SEXP scale_,
                            SEXP g_, SEXP k_, SEXP use_lattice_,
                            SEXP cmrg_grid_) {
  BEGIN_RCPP
  Rcpp::NumericVector pool(pool_);
  Rcpp::NumericVector scale(scale_);
  Rcpp::IntegerVector g(g_);
  const int rows = Rcpp::as<int>(rows_);
  const int n = Rcpp::as<int>(n_);
  const int k = Rcpp::as<int>(k_);
  const SamplerMode mode(use_lattice_, cmrg_grid_);

  const i64 npool = pool.size();
  if (npool < 1) Rcpp::stop("cf_sim_draw: empty residual pool");
  if (static_cast<i64>(g.size()) != n) Rcpp::stop("cf_sim_draw: length(g) != n");
  const i64 s = scale.size();
  if (s < 1 || rows % s != 0) {
    Rcpp::stop("cf_sim_draw: scale length must divide the rows");
  }
  check_labels(g.begin(), n, k, "cf_sim_draw");
  check_lattice_range(npool, mode.use_lattice, mode.cmrg_grid,
                      "cf_sim_draw: residual pool too long for the lattice sampler");

  std::vector<double> values = make_buffer<double>(static_cast<i64>(n) * rows);
  IndexSampler sampler(static_cast<double>(npool), mode.use_lattice, mode.cmrg_grid);
  {
    Rcpp::RNGScope scope;
    // Sample by sample, feature by feature: cell m holds feature m mod rows,
    // whose scale is scale[m mod s] because s divides rows.
    draw_scaled(sampler, pool.begin(), scale.begin(), s, static_cast<i64>(n) * rows,
                values.data());
  }
  check_draws(sampler, kOffGridMessage,
              "cf_sim_draw: R_unif_index() returned an index outside the pool");

  return oneway_result(values.data(), rows, n, k, g.begin());
  END_RCPP
}

// Class labels of columns grouped by class: the first sizes[0] columns are
// class 0, and so on. Returns the largest class block (size x rows values).
i64 class_labels(const Rcpp::IntegerVector& sizes, int ncols, int rows,
                 std::vector<int>& labels) {
  const i64 nclass = sizes.size();
  if (nclass == 0 && ncols > 0) {
    Rcpp::stop("cf_sim_perm: class sizes do not match the columns");
  }
  // Sizes count columns; a negative one (or NA) would let more labels be
  // written than there are columns.
  for (i64 c = 0; c < nclass; ++c) {
    if (sizes[c] < 0) Rcpp::stop("cf_sim_perm: class sizes must not be negative or NA");
  }
  if (nclass > INT_MAX) Rcpp::stop("cf_sim_perm: too many classes");
  labels = make_buffer<int>(ncols);
  i64 total = 0;
  i64 largest = 0;
  for (int c = 0; c < static_cast<int>(nclass); ++c) {
    total += sizes[c];
    if (total > ncols) Rcpp::stop("cf_sim_perm: class sizes exceed columns");
    std::fill(labels.begin() + (total - sizes[c]), labels.begin() + total, c);
    largest = std::max(largest, static_cast<i64>(sizes[c]) * rows);
  }
  if (total != ncols) Rcpp::stop("cf_sim_perm: class sizes do not match the columns");
  // Positions inside a class block are 32-bit.
  if (largest > INT_MAX) {
    Rcpp::stop("cf_sim_perm: a class block holds at most 2147483647 values");
  }
  return largest;
}

ClassPermutations::ClassPermutations(const double* z, int rows, int ncols, const int* sizes,
                                     int k, const double* scale, std::vector<int> labels,
                                     i64 largest)
    : z_(z),
      rows_(rows),
      ncols_(ncols),
      sizes_(sizes),
      k_(k),
      scale_(scale),
      labels_(std::move(labels)),
      permuted_(make_buffer<double>(static_cast<i64>(rows) * ncols)),
      ws_(rows, k),
      index_(make_buffer<int>(largest)),
      bad_(false) {}

// One replicate's permutation: the values of each class block (its columns
// with all their rows) in random order, each times the scale of the row it
// lands in. Blocks start at a column boundary, so cell m of a block lies in
// row m mod rows. Then the replicate's statistics.
void ClassPermutations::next(double* f, double* rmse, StopPoll* poll) {
  i64 o = 0;
  for (int c = 0; c < k_; ++c) {
    const i64 v = static_cast<i64>(sizes_[c]) * rows_;
    shuffle_scaled(index_.data(), v, v, z_ + o, scale_, rows_, permuted_.data() + o, bad_, poll);
    o += v;
  }
  anova_stats(permuted_.data(), rows_, ncols_, k_, labels_.data(), ws_, f, rmse, poll);
}

extern "C" SEXP cf_sim_perm(SEXP z_, SEXP sizes_, SEXP scale_, SEXP nsim_) {
  BEGIN_RCPP
  Rcpp::NumericMatrix z(z_);
  const int rows = z.nrow();
  Rcpp::IntegerVector sizes(sizes_);
  Rcpp::NumericVector scale(scale_);
  const int ncols = z.ncol();
  const int nsim = Rcpp::as<int>(nsim_);

  if (static_cast<i64>(scale.size()) != rows) {
    Rcpp::stop("cf_sim_perm: scale length != rows");
  }
  std::vector<int> labels;
  const i64 largest = class_labels(sizes, ncols, rows, labels);
  const int k = static_cast<int>(sizes.size());

  Rcpp::NumericVector f = new_zero_numeric(static_cast<i64>(rows) * nsim);
  Rcpp::NumericVector rmse = new_zero_numeric(static_cast<i64>(rows) * nsim);
  ClassPermutations perms(z.begin(), rows, ncols, sizes.begin(), k, scale.begin(),
                          std::move(labels), largest);
  {
    Rcpp::RNGScope scope;
    // Replicates without features draw nothing and store nothing.
    for (int b = 0; rows > 0 && b < nsim; ++b) {
      const i64 at = static_cast<i64>(b) * rows;
      perms.next(f.begin() + at, rmse.begin() + at);
    }
  }
  if (perms.bad()) Rcpp::stop("cf_sim_perm: R_unif_index() returned an index outside its range");
  return named_pair(named_vector("F", f), named_vector("rmse", rmse));
  END_RCPP
}

#include "numeric.h"

#include "tally.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

#include "host.h"
#include "sampler.h"

namespace {

// Welch's weighted between-class sum of squares of feature j over k - 1:
// w[c] = n_c / v_c is class c's weight and mean the class-major means.
inline double welch_f(const double* mean, int rows, int j, int k, const double* w,
                      double df_between) {
  double tw = 0.0;
  double twm = 0.0;
  for (int c = 0; c < k; ++c) {
    tw += w[c];
    twm += w[c] * mean[static_cast<i64>(c) * rows + j];
  }
  const double mw = twm / tw;
  double acc = 0.0;
  for (int c = 0; c < k; ++c) {
    const double e = mean[static_cast<i64>(c) * rows + j] - mw;
    acc += w[c] * (e * e);
  }
  return acc / df_between;
}

// A run of consecutive columns of one class: drawn as one block of cells.
struct Run {
  i64 first;  // first column
  i64 cols;
  int cls;
};

// The arguments of a call, checked in the order of the checks below.
struct TallyArgs {
  Rcpp::NumericVector pool, offsets, scale, obs;
  Rcpp::IntegerVector labels;
  int rows, k, statistic, nsim, keep, use_lattice, cmrg_grid;
  std::vector<double> counts_c;  // columns of each class
  std::vector<i64> start, width;  // pool range of each class
};

void read_args(TallyArgs& a) {
  const int k = a.k;
  const int rows = a.rows;
  // Integer NA is INT_MIN and fails every lower bound below.
  if (k < 2) Rcpp::stop("nt_draw_tally: k must be at least 2");
  if (rows < 0 || a.nsim < 0 || a.keep < 0) {
    Rcpp::stop("nt_draw_tally: rows, nsim and keep must not be negative");
  }
  if (a.statistic != kClassT && a.statistic != kAnovaF) {
    Rcpp::stop("nt_draw_tally: statistic must be 0 or 2");
  }
  const i64 cells_k = static_cast<i64>(rows) * k;
  if (static_cast<i64>(a.offsets.size()) != 2 * static_cast<i64>(k)) {
    Rcpp::stop("nt_draw_tally: length(offsets) != 2 * k");
  }
  if (static_cast<i64>(a.scale.size()) != cells_k) {
    Rcpp::stop("nt_draw_tally: length(scale) != rows * k");
  }
  const double dpool = static_cast<double>(a.pool.size());
  for (int c = 0; c < k; ++c) {
    const double lo = a.offsets[2 * c];
    const double hi = a.offsets[2 * c + 1];
    // Compared as doubles (NaN fails), converted only once known whole and
    // inside the pool.
    if (!(lo >= 0.0 && lo < hi && hi <= dpool && lo == std::floor(lo) && hi == std::floor(hi))) {
      Rcpp::stop("nt_draw_tally: class ranges must be whole numbers with 0 <= start < end <= length(pool)");
    }
  }
  const i64 ncols = a.labels.size();
  if (ncols > INT_MAX) Rcpp::stop("nt_draw_tally: too many columns");
  const int* lab = a.labels.begin();
  a.counts_c = make_buffer<double>(k);
  for (i64 i = 0; i < ncols; ++i) {
    if (lab[i] < 0 || lab[i] >= k) Rcpp::stop("%s: class index out of range", "nt_draw_tally");
    a.counts_c[lab[i]] += 1.0;
  }
  for (int c = 0; c < k; ++c) {
    if (a.counts_c[c] == 0.0) Rcpp::stop("nt_draw_tally: every class needs at least one column");
  }
  const i64 nobs = a.obs.size();
  if (nobs >= 4294967295LL) Rcpp::stop("nt_draw_tally: obs must be shorter than 2^32 - 1");
  const double* ob = a.obs.begin();
  for (i64 i = 0; i < nobs; ++i) {
    if (std::isnan(ob[i]) || (i > 0 && ob[i] < ob[i - 1])) {
      Rcpp::stop("nt_draw_tally: obs must be sorted increasingly, without NaN");
    }
  }
  a.start = make_buffer<i64>(k);
  a.width = make_buffer<i64>(k);
  for (int c = 0; c < k; ++c) {
    a.start[c] = static_cast<i64>(a.offsets[2 * c]);
    a.width[c] = static_cast<i64>(a.offsets[2 * c + 1]) - a.start[c];
    if (a.use_lattice != 0 && static_cast<std::uint64_t>(a.width[c]) > grid_count_for(a.cmrg_grid)) {
      Rcpp::stop("nt_draw_tally: residual pool range too long for the lattice sampler");
    }
  }
}

// The working arrays of the replicates, all made before the first draw.
struct TallyWork {
  std::vector<double> block;   // the replicate, column-major
  std::vector<double> mean;    // class-major means
  std::vector<double> ss;      // class-major sums of squares (t forms)
  std::vector<double> grand;   // grand means (classical F)
  std::vector<long double> ss_within;  // classical F's within-class sums
  std::vector<Run> runs;
  std::vector<double> w, dfc;
};

void make_work(const TallyArgs& a, TallyWork& wk) {
  const int k = a.k;
  const int rows = a.rows;
  const i64 ncols = a.labels.size();
  const i64 cells_k = static_cast<i64>(rows) * k;
  const int* lab = a.labels.begin();
  wk.block = make_buffer<double>(ncols * rows);
  wk.mean = make_buffer<double>(cells_k);
  wk.ss = make_buffer<double>(a.statistic == kAnovaF ? 0 : cells_k);
  wk.grand = make_buffer<double>(a.statistic == kAnovaF ? rows : 0);
  wk.ss_within = make_buffer<long double>(a.statistic == kAnovaF ? rows : 0);
  for (i64 i = 0; i < ncols; ++i) {
    if (wk.runs.empty() || wk.runs.back().cls != lab[i]) {
      wk.runs.push_back(Run{i, 1, lab[i]});
    } else {
      ++wk.runs.back().cols;
    }
  }
  wk.w = make_buffer<double>(k);
  wk.dfc = make_buffer<double>(k);
  for (int c = 0; c < k; ++c) wk.dfc[c] = a.counts_c[c] - 1.0;
}

// Cells: column by column, feature by feature; the indices of a chunk are
// drawn before the pool is read so that its cache misses overlap.
void draw_cells(const TallyArgs& a, TallyWork& wk, std::vector<IndexSampler>& samplers) {
  const int rows = a.rows;
  for (const Run& run : wk.runs) {
    IndexSampler& sampler = samplers[run.cls];
    const double* base = a.pool.begin() + a.start[run.cls];
    const double* f = a.scale.begin() + static_cast<i64>(run.cls) * rows;
    const i64 n = run.cols * rows;
    double* x = wk.block.data() + run.first * rows;
    std::uint64_t idx[kDrawChunk];
    int j = 0;
    for (i64 s = 0; s < n; s += kDrawChunk) {
      const int len = static_cast<int>(std::min<i64>(kDrawChunk, n - s));
      sampler.fill(idx, len);
      for (int q = 0; q < len; ++q) {
        x[s + q] = base[idx[q]] * f[j];
        if (++j == rows) j = 0;
      }
    }
  }
}

// Class means (and the grand mean for the classical F), sums in column
// order as in the other routines; then the sums of squares each statistic
// needs: per class, or the within-class sum in extended precision as the
// ANOVA kernel takes it.
void class_moments(const TallyArgs& a, TallyWork& wk) {
  const int rows = a.rows;
  const i64 ncols = a.labels.size();
  const int* lab = a.labels.begin();
  const bool need_grand = a.statistic == kAnovaF;
  std::fill(wk.mean.begin(), wk.mean.end(), 0.0);
  if (need_grand) std::fill(wk.grand.begin(), wk.grand.end(), 0.0);
  for (i64 i = 0; i < ncols; ++i) {
    const double* x = wk.block.data() + i * rows;
    double* mc = wk.mean.data() + static_cast<i64>(lab[i]) * rows;
    for (int j = 0; j < rows; ++j) mc[j] += x[j];
    if (need_grand) {
      double* g = wk.grand.data();
      for (int j = 0; j < rows; ++j) g[j] += x[j];
    }
  }
  for (int c = 0; c < a.k; ++c) {
    double* mc = wk.mean.data() + static_cast<i64>(c) * rows;
    for (int j = 0; j < rows; ++j) mc[j] = mc[j] / a.counts_c[c];
  }
  if (need_grand) {
    const double dn = static_cast<double>(ncols);
    for (int j = 0; j < rows; ++j) wk.grand[j] = wk.grand[j] / dn;
  }
  if (a.statistic == kAnovaF) {
    std::fill(wk.ss_within.begin(), wk.ss_within.end(), 0.0L);
    for (i64 i = 0; i < ncols; ++i) {
      const double* x = wk.block.data() + i * rows;
      const double* mc = wk.mean.data() + static_cast<i64>(lab[i]) * rows;
      long double* acc = wk.ss_within.data();
      for (int j = 0; j < rows; ++j) {
        const double d = x[j] - mc[j];
        const double q = d * d;
        acc[j] = acc[j] + static_cast<long double>(q);
      }
    }
  } else {
    std::fill(wk.ss.begin(), wk.ss.end(), 0.0);
    for (i64 i = 0; i < ncols; ++i) {
      const double* x = wk.block.data() + i * rows;
      const i64 o = static_cast<i64>(lab[i]) * rows;
      const double* mc = wk.mean.data() + o;
      double* ssc = wk.ss.data() + o;
      for (int j = 0; j < rows; ++j) {
        const double e = x[j] - mc[j];
        ssc[j] += e * e;
      }
    }
  }
}

// The statistic of feature j: its extremeness, and in `value` what `keep`
// returns (the signed t, or the F).
inline double statistic_of(const TallyArgs& a, TallyWork& wk, int j, double& value) {
  const int rows = a.rows;
  const int k = a.k;
  const double* mean = wk.mean.data();
  const double df_between = static_cast<double>(k) - 1.0;
  const double df_within = static_cast<double>(a.labels.size()) - static_cast<double>(k);
  double* w = wk.w.data();
  if (a.statistic == kClassT) {
    for (int c = 0; c < k; ++c) w[c] = wk.ss[static_cast<i64>(c) * rows + j] / wk.dfc[c];
    if (k == 2) {
      // welch_t's operations.
      const double se = std::sqrt(w[0] / a.counts_c[0] + w[1] / a.counts_c[1]);
      const double d = mean[j] - mean[rows + j];
      value = (std::fabs(d) < 1e-6 && se < 1e-6) ? 0.0 : d / se;
      return std::fabs(value);
    }
    for (int c = 0; c < k; ++c) w[c] = a.counts_c[c] / w[c];
    value = welch_f(mean, rows, j, k, w, df_between);
    return value;
  }
  double ssb = 0.0;
  for (int c = 0; c < k; ++c) {
    const double e = mean[static_cast<i64>(c) * rows + j] - wk.grand[j];
    ssb = (e * e) * a.counts_c[c] + ssb;
  }
  const double msw = static_cast<double>(wk.ss_within[j]) / df_within;
  value = (ssb / df_between) / msw;
  return value;
}

}  // namespace

extern "C" SEXP nt_draw_tally(SEXP pool_, SEXP offsets_, SEXP rows_,
                              SEXP labels_, SEXP k_, SEXP scale_,
                              SEXP statistic_, SEXP obs_, SEXP nsim_,
                              SEXP keep_, SEXP use_lattice_, SEXP cmrg_grid_, SEXP top_) {
  BEGIN_RCPP
  TallyArgs a;
  a.pool = pool_;
  a.offsets = offsets_;
  a.rows = Rcpp::as<int>(rows_);
  a.labels = labels_;
  a.k = Rcpp::as<int>(k_);
  a.scale = scale_;
  a.statistic = Rcpp::as<int>(statistic_);
  a.obs = obs_;
  a.nsim = Rcpp::as<int>(nsim_);
  a.keep = Rcpp::as<int>(keep_);
  a.use_lattice = Rcpp::as<int>(use_lattice_);
  a.cmrg_grid = Rcpp::as<int>(cmrg_grid_);
  const int top = Rcpp::as<int>(top_);
  read_args(a);
  if (top < 0) Rcpp::stop("nt_draw_tally: top must not be negative");

  TallyWork wk;
  make_work(a, wk);
  const i64 nobs = a.obs.size();
  const Tally tally(a.obs.begin(), nobs);
  Rcpp::NumericVector counts = new_zero_numeric(nobs + 1);
  double* cnt = counts.begin();
  const i64 keep_cap = std::min<i64>(a.keep, static_cast<i64>(a.nsim) * a.rows);
  std::vector<double> kept = make_buffer<double>(keep_cap);
  i64 nkept = 0;
  double m = 0.0;
  TopValues largest(top);

  std::vector<IndexSampler> samplers;
  samplers.reserve(a.k);
  for (int c = 0; c < a.k; ++c) {
    samplers.push_back(IndexSampler(static_cast<double>(a.width[c]), a.use_lattice, a.cmrg_grid));
  }
  {
    Rcpp::RNGScope scope;
    for (int r = 0; r < a.nsim && a.rows > 0; ++r) {
      draw_cells(a, wk, samplers);
      class_moments(a, wk);
      // Statistic of every feature, then its bin, in feature order.
      for (int j = 0; j < a.rows; ++j) {
        double v;
        const double y = statistic_of(a, wk, j, v);
        if (std::isnan(y)) continue;
        cnt[tally.bin(y)] += 1.0;
        m += 1.0;
        largest.offer(y);
        if (nkept < keep_cap) kept[nkept++] = v;
      }
    }
  }
  for (int c = 0; c < a.k; ++c) {
    if (samplers[c].off_grid) Rcpp::stop(kOffGridMessage);
  }
  for (int c = 0; c < a.k; ++c) {
    if (samplers[c].bad_index) {
      Rcpp::stop("nt_draw_tally: R_unif_index() returned an index outside the pool");
    }
  }

  Rcpp::NumericVector mv = new_zero_numeric(1);
  mv[0] = m;
  Rcpp::NumericVector kv = new_zero_numeric(nkept);
  if (nkept > 0) std::memcpy(kv.begin(), kept.data(), nkept * sizeof(double));
  return named_list({named_vector("counts", counts), named_vector("m", mv),
                     named_vector("keep", kv),
                     named_vector("top", largest_values(largest.values(), top))});
  END_RCPP
}

Rcpp::NumericVector largest_values(std::vector<double> values, std::int64_t cap) {
  std::sort(values.begin(), values.end(), std::greater<double>());
  const std::int64_t n = std::min<std::int64_t>(cap, static_cast<std::int64_t>(values.size()));
  Rcpp::NumericVector out = new_zero_numeric(n);
  std::copy(values.begin(), values.begin() + n, out.begin());
  return out;
}

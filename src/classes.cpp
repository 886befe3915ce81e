#include "numeric.h"

#include "classes.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "host.h"
#include "sampler.h"
#include "two_group.h"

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
  Rcpp::NumericVector pool, offsets, scale;
  Rcpp::IntegerVector labels;
  int rows, k, statistic, use_lattice, cmrg_grid;
  std::vector<double> counts_c;  // columns of each class
  std::vector<i64> start, width;  // pool range of each class
};

void read_args(TallyArgs& a) {
  const int k = a.k;
  const int rows = a.rows;
  // Integer NA is INT_MIN and fails every lower bound below.
  if (k < 2) Rcpp::stop("nt_tally: k must be at least 2");
  if (rows < 0) Rcpp::stop("nt_tally: rows must not be negative");
  if (a.statistic != kClassT && a.statistic != kAnovaF) {
    Rcpp::stop("nt_tally: a class null's statistic must be 2 or 3");
  }
  const i64 cells_k = static_cast<i64>(rows) * k;
  if (static_cast<i64>(a.offsets.size()) != 2 * static_cast<i64>(k)) {
    Rcpp::stop("nt_tally: length(offsets) != 2 * k");
  }
  if (static_cast<i64>(a.scale.size()) != cells_k) {
    Rcpp::stop("nt_tally: length(scale) != rows * k");
  }
  const double dpool = static_cast<double>(a.pool.size());
  for (int c = 0; c < k; ++c) {
    const double lo = a.offsets[2 * c];
    const double hi = a.offsets[2 * c + 1];
    // Compared as doubles (NaN fails), converted only once known whole and
    // inside the pool.
    if (!(lo >= 0.0 && lo < hi && hi <= dpool && lo == std::floor(lo) && hi == std::floor(hi))) {
      Rcpp::stop("nt_tally: class ranges must be whole numbers with 0 <= start < end <= length(pool)");
    }
  }
  const i64 ncols = a.labels.size();
  if (ncols > INT_MAX) Rcpp::stop("nt_tally: too many columns");
  const int* lab = a.labels.begin();
  a.counts_c = make_buffer<double>(k);
  for (i64 i = 0; i < ncols; ++i) {
    if (lab[i] < 0 || lab[i] >= k) Rcpp::stop("%s: class index out of range", "nt_tally");
    a.counts_c[lab[i]] += 1.0;
  }
  for (int c = 0; c < k; ++c) {
    if (a.counts_c[c] == 0.0) Rcpp::stop("nt_tally: every class needs at least one column");
  }
  a.start = make_buffer<i64>(k);
  a.width = make_buffer<i64>(k);
  for (int c = 0; c < k; ++c) {
    a.start[c] = static_cast<i64>(a.offsets[2 * c]);
    a.width[c] = static_cast<i64>(a.offsets[2 * c + 1]) - a.start[c];
    check_lattice_range(a.width[c], a.use_lattice, a.cmrg_grid,
                        "nt_tally: residual pool range too long for the lattice sampler");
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
void draw_cells(const TallyArgs& a, TallyWork& wk, std::vector<IndexSampler>& samplers,
                StopPoll& poll) {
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
      poll(len);
    }
  }
}

// Class means (and the grand mean for the classical F), sums in column
// order as in the other routines; then the sums of squares each statistic
// needs: per class, or the within-class sum in extended precision as the
// ANOVA kernel takes it.
void class_moments(const TallyArgs& a, TallyWork& wk, StopPoll& poll) {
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
    poll(rows);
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
      poll(rows);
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
      poll(rows);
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
    if (k == 2) {
      // welch_t's, with the square root per feature (no call into R here)
      const double se = std::sqrt(welch_se2(wk.ss[j], wk.ss[rows + j], a.counts_c[0], a.counts_c[1]));
      value = welch_ratio(mean[j] - mean[rows + j], se);
      return std::fabs(value);
    }
    for (int c = 0; c < k; ++c) w[c] = wk.ss[static_cast<i64>(c) * rows + j] / wk.dfc[c];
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

// The replicates of the classical statistics.
class ClassReplicates : public Replicates {
 public:
  ClassReplicates(const Rcpp::List& model, const Rcpp::List& draw, int use_lattice,
                  int cmrg_grid) {
    a_.pool = list_element(draw, "nt_tally", "pool");
    a_.offsets = list_element(draw, "nt_tally", "offsets");
    a_.rows = Rcpp::as<int>(list_element(draw, "nt_tally", "rows"));
    a_.scale = list_element(draw, "nt_tally", "scale");
    a_.labels = list_element(model, "nt_tally", "labels");
    a_.k = Rcpp::as<int>(list_element(model, "nt_tally", "k"));
    a_.statistic = Rcpp::as<int>(list_element(model, "nt_tally", "statistic"));
    a_.use_lattice = use_lattice;
    a_.cmrg_grid = cmrg_grid;
    read_args(a_);
    make_work(a_, wk_);
    samplers_.reserve(a_.k);
    for (int c = 0; c < a_.k; ++c) {
      samplers_.push_back(IndexSampler(static_cast<double>(a_.width[c]), use_lattice, cmrg_grid));
    }
  }

  int rows() const override { return a_.rows; }

  void draw(TallySink& sink, StopPoll& poll) override {
    draw_cells(a_, wk_, samplers_, poll);
    class_moments(a_, wk_, poll);
    for (int j = 0; j < a_.rows; ++j) {
      double v;
      const double y = statistic_of(a_, wk_, j, v);
      sink.add(y, v, 0);
      poll(a_.k);
    }
  }

  void check() const override {
    for (const IndexSampler& s : samplers_) {
      check_draws(s, kOffGridMessage, "nt_tally: R_unif_index() returned an index outside the pool");
    }
  }

 private:
  TallyArgs a_;
  TallyWork wk_;
  std::vector<IndexSampler> samplers_;
};

}  // namespace

std::unique_ptr<Replicates> class_replicates(const Rcpp::List& model, const Rcpp::List& draw,
                                             int use_lattice, int cmrg_grid) {
  return std::unique_ptr<Replicates>(new ClassReplicates(model, draw, use_lattice, cmrg_grid));
}

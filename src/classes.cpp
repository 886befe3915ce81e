#include "numeric.h"

#include "classes.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <memory>
#include <vector>

#include "anova.h"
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

// A run of consecutive columns of one class: drawn as one block of cells
// into `at` (an offset into the replicate) and on.
struct Run {
  i64 cols;
  int cls;
  i64 at;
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
// Welch's statistics take their moments class by class (block_moments), so
// each class's columns are drawn into a block of their own, in column order;
// the one-way F takes the replicate in column order (anova_stats).
struct TallyWork {
  std::vector<double> block;   // the replicate
  std::vector<double> mean;    // class-major means (Welch)
  std::vector<double> ss;      // class-major sums of squares (Welch)
  std::vector<i64> first;      // each class's block, in cells (Welch)
  std::vector<double> f;       // the replicate's F (one-way)
  std::unique_ptr<AnovaWorkspace> anova;
  std::vector<Run> runs;
  std::vector<double> w, dfc;
};

void make_work(const TallyArgs& a, TallyWork& wk) {
  const int k = a.k;
  const int rows = a.rows;
  const i64 ncols = a.labels.size();
  const i64 cells_k = static_cast<i64>(rows) * k;
  const int* lab = a.labels.begin();
  const bool welch = a.statistic == kClassT;
  wk.block = make_buffer<double>(ncols * rows);
  wk.mean = make_buffer<double>(welch ? cells_k : 0);
  wk.ss = make_buffer<double>(welch ? cells_k : 0);
  wk.first = make_buffer<i64>(k);
  for (int c = 1; c < k; ++c) {
    wk.first[c] = wk.first[c - 1] + static_cast<i64>(a.counts_c[c - 1]) * rows;
  }
  wk.f = make_buffer<double>(welch ? 0 : rows);
  if (!welch) wk.anova.reset(new AnovaWorkspace(rows, k));
  std::vector<i64> next(wk.first);
  for (i64 i = 0; i < ncols; ++i) {
    if (wk.runs.empty() || wk.runs.back().cls != lab[i]) {
      wk.runs.push_back(Run{0, lab[i], welch ? next[lab[i]] : i * rows});
    }
    ++wk.runs.back().cols;
    next[lab[i]] += rows;
  }
  wk.w = make_buffer<double>(k);
  wk.dfc = make_buffer<double>(k);
  for (int c = 0; c < k; ++c) wk.dfc[c] = a.counts_c[c] - 1.0;
}

// One replicate: its cells column by column, feature by feature, each run
// from its class's pool, then the moments its statistic needs.
void draw_replicate(const TallyArgs& a, TallyWork& wk, std::vector<IndexSampler>& samplers,
                    StopPoll& poll) {
  const int rows = a.rows;
  for (const Run& run : wk.runs) {
    draw_scaled(samplers[run.cls], a.pool.begin() + a.start[run.cls],
                a.scale.begin() + static_cast<i64>(run.cls) * rows, rows, run.cols * rows,
                wk.block.data() + run.at, &poll);
  }
  if (a.statistic == kAnovaF) {
    anova_stats(wk.block.data(), rows, static_cast<int>(a.labels.size()), a.k,
                a.labels.begin(), *wk.anova, wk.f.data(), nullptr, &poll);
    return;
  }
  for (int c = 0; c < a.k; ++c) {
    const i64 o = static_cast<i64>(c) * rows;
    block_moments(wk.block.data() + wk.first[c], rows, static_cast<int>(a.counts_c[c]),
                  wk.mean.data() + o, nullptr, wk.ss.data() + o, &poll);
  }
}

// The statistic of feature j: its extremeness, and in `value` what `keep`
// returns (the signed t, or the F).
inline double statistic_of(const TallyArgs& a, TallyWork& wk, int j, double& value) {
  if (a.statistic == kAnovaF) {
    value = wk.f[j];
    return value;
  }
  const int rows = a.rows;
  const int k = a.k;
  const double* mean = wk.mean.data();
  if (k == 2) {
    // welch_t's, with the square root per feature (no call into R here)
    const double se = std::sqrt(welch_se2(wk.ss[j], wk.ss[rows + j], a.counts_c[0], a.counts_c[1]));
    value = welch_ratio(mean[j] - mean[rows + j], se);
    return std::fabs(value);
  }
  double* w = wk.w.data();
  for (int c = 0; c < k; ++c) w[c] = wk.ss[static_cast<i64>(c) * rows + j] / wk.dfc[c];
  for (int c = 0; c < k; ++c) w[c] = a.counts_c[c] / w[c];
  value = welch_f(mean, rows, j, k, w, static_cast<double>(k) - 1.0);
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
    draw_replicate(a_, wk_, samplers_, poll);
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

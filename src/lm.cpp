#include "numeric.h"

#include "lm.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include "host.h"
#include "sampler.h"
#include "tally.h"

namespace {

// Features are drawn and fitted in tiles of this many, so that a
// replicate's working cells stay in cache and their memory does not grow
// with the number of features. The tile is part of the draw order: for
// each tile, the chi-squared variates of its features, then the cells of
// each variance group in turn, feature by feature.
const int kTile = 1024;

// The fixed part: patterns of samples, their bases and contrasts.
struct Model {
  int groups;     // variance groups
  int patterns;
  int q;          // tested contrasts
  int statistic;  // LmStatistic: kLmT (q = 1) or kLmF
  const int* counts;        // groups x patterns: cells of each group
  std::vector<int> n;       // samples of each pattern
  std::vector<int> rank;    // columns of each basis
  std::vector<double> df;   // residual degrees of freedom
  std::vector<const double*> basis;     // n x rank, column-major
  std::vector<const double*> contrast;  // q x rank, column-major
  int max_n;
  int max_rank;
};

// The random part: pools, each feature's pattern and the prior's df.
struct Draw {
  const double* pool;
  std::vector<i64> start;  // pool range of each variance group
  std::vector<i64> width;
  int rows;
  const int* pattern;
  double prior_df;
  double ref_df;
};

Rcpp::RObject element(const Rcpp::List& list, const char* name) {
  return list_element(list, "nt_tally", name);
}

int scalar_int(const Rcpp::List& list, const char* name) {
  Rcpp::IntegerVector v(element(list, name));
  if (v.size() != 1) Rcpp::stop("nt_tally: %s must be a single integer", name);
  return v[0];
}

double scalar_double(const Rcpp::List& list, const char* name) {
  Rcpp::NumericVector v(element(list, name));
  if (v.size() != 1) Rcpp::stop("nt_tally: %s must be a single number", name);
  return v[0];
}

Model read_model(const Rcpp::List& m, Rcpp::IntegerVector& counts, Rcpp::IntegerVector& rank,
                 Rcpp::NumericVector& df, Rcpp::NumericVector& basis,
                 Rcpp::NumericVector& contrast) {
  Model out;
  out.q = scalar_int(m, "q");
  out.statistic = scalar_int(m, "statistic");
  counts = element(m, "counts");
  rank = element(m, "rank");
  df = element(m, "df");
  basis = element(m, "basis");
  contrast = element(m, "contrast");
  out.patterns = static_cast<int>(rank.size());
  if (out.q < 1) Rcpp::stop("nt_tally: q must be at least 1");
  if (out.statistic != kLmT && out.statistic != kLmF) {
    Rcpp::stop("nt_tally: a linear model's statistic must be 0 or 1");
  }
  if (out.statistic == kLmT && out.q != 1) Rcpp::stop("nt_tally: a t statistic tests one contrast");
  if (out.patterns < 1 || df.size() != out.patterns || counts.size() % out.patterns != 0) {
    Rcpp::stop("nt_tally: counts, rank and df must describe the same patterns");
  }
  out.groups = static_cast<int>(counts.size() / out.patterns);
  if (out.groups < 1) Rcpp::stop("nt_tally: there must be at least one variance group");
  out.counts = counts.begin();
  out.n.resize(out.patterns);
  out.rank.resize(out.patterns);
  out.df.resize(out.patterns);
  out.basis.resize(out.patterns);
  out.contrast.resize(out.patterns);
  out.max_n = 0;
  out.max_rank = 0;
  i64 b = 0;
  i64 c = 0;
  for (int p = 0; p < out.patterns; ++p) {
    i64 n = 0;
    for (int g = 0; g < out.groups; ++g) {
      const int k = out.counts[static_cast<i64>(p) * out.groups + g];
      if (k < 0) Rcpp::stop("nt_tally: counts must not be negative");
      n += k;
    }
    const int r = rank[p];
    if (n > 1000000 || r < out.q || r > n) {
      Rcpp::stop("nt_tally: each pattern needs q <= rank <= samples");
    }
    if (!(df[p] > 0.0 && std::isfinite(df[p]))) {
      Rcpp::stop("nt_tally: residual degrees of freedom must be finite and > 0");
    }
    out.n[p] = static_cast<int>(n);
    out.rank[p] = r;
    out.df[p] = df[p];
    out.max_n = std::max(out.max_n, out.n[p]);
    out.max_rank = std::max(out.max_rank, r);
    if (b + n * r > basis.size() || c + static_cast<i64>(out.q) * r > contrast.size()) {
      Rcpp::stop("nt_tally: basis or contrast shorter than the patterns need");
    }
    out.basis[p] = basis.begin() + b;
    out.contrast[p] = contrast.begin() + c;
    b += n * r;
    c += static_cast<i64>(out.q) * r;
  }
  if (b != basis.size() || c != contrast.size()) {
    Rcpp::stop("nt_tally: basis or contrast longer than the patterns need");
  }
  for (i64 i = 0; i < basis.size(); ++i) {
    if (!std::isfinite(basis[i])) Rcpp::stop("nt_tally: basis must be finite");
  }
  for (i64 i = 0; i < contrast.size(); ++i) {
    if (!std::isfinite(contrast[i])) Rcpp::stop("nt_tally: contrast must be finite");
  }
  return out;
}

Draw read_draw(const Rcpp::List& d, const Model& model, Rcpp::NumericVector& pool,
               Rcpp::IntegerVector& pattern, int use_lattice, int cmrg_grid) {
  Draw out;
  pool = element(d, "pool");
  Rcpp::NumericVector offsets(element(d, "offsets"));
  pattern = element(d, "pattern");
  out.prior_df = scalar_double(d, "prior_df");
  out.ref_df = scalar_double(d, "ref_df");
  out.pool = pool.begin();
  if (offsets.size() != 2 * static_cast<i64>(model.groups)) {
    Rcpp::stop("nt_tally: length(offsets) != 2 * variance groups");
  }
  const double dpool = static_cast<double>(pool.size());
  out.start.resize(model.groups);
  out.width.resize(model.groups);
  for (int g = 0; g < model.groups; ++g) {
    const double a = offsets[2 * g];
    const double b = offsets[2 * g + 1];
    if (!(a >= 0.0 && a < b && b <= dpool && a == std::floor(a) && b == std::floor(b))) {
      Rcpp::stop("nt_tally: group ranges must be whole numbers with 0 <= start < end <= length(pool)");
    }
    out.start[g] = static_cast<i64>(a);
    out.width[g] = static_cast<i64>(b) - out.start[g];
    check_lattice_range(out.width[g], use_lattice, cmrg_grid,
                        "nt_tally: residual pool range too long for the lattice sampler");
  }
  for (i64 i = 0; i < pool.size(); ++i) {
    if (!std::isfinite(pool[i])) Rcpp::stop("nt_tally: pool must be finite");
  }
  if (pattern.size() > 2147483647) {
    Rcpp::stop("nt_tally: pattern must have fewer than 2^31 entries");
  }
  out.rows = static_cast<int>(pattern.size());
  out.pattern = pattern.begin();
  for (int j = 0; j < out.rows; ++j) {
    if (pattern[j] < 0 || pattern[j] >= model.patterns) {
      Rcpp::stop("nt_tally: pattern index out of range");
    }
  }
  if (!(out.prior_df >= 0.0)) Rcpp::stop("nt_tally: prior_df must be >= 0");
  if (!(out.ref_df > 0.0)) Rcpp::stop("nt_tally: ref_df must be > 0");
  return out;
}

// A replicate feature's values are pool draws, and the prior adds a sum
// of squares (a ChisqSampler draw) to its residual sum of squares. Under
// the moderation's model the feature's variance is sigma^2 = d0 s0^2 / chisq(d0), a draw from the
// prior; the statistics do not depend on the unit, so the values are drawn
// in units of s0 and the prior's sum of squares becomes chisq(d0) (which
// also keeps a chisq(d0) near 0 from overflowing). In these units every
// feature's null is the same, so none needs a scale of its own. Drawing from
// the prior rather than from each feature's posterior keeps the null's far
// tail the moderated t's on real data, whose features' variances the
// posteriors' mixture describes more narrowly than the prior does. With d0
// infinite the variance is s0^2 itself (1 in these units); without a prior
// (d0 = 0) t and F do not depend on the unit at all.

// The statistic of one replicate feature from its whitened values y (its
// own residual df), and its extremeness. Coordinates c = Q'y, residual sum of squares
// |y|^2 - |c|^2, standardised contrasts u = M c.
inline double fit_statistic(const Model& model, const Draw& d, int j, const double* y,
                            double prior, double* c, double* u, double& signed_value) {
  const int p = d.pattern[j];
  const int n = model.n[p];
  const int r = model.rank[p];
  const double* Q = model.basis[p];
  coordinates(Q, n, r, y, c);
  // |y|^2 - |c|^2: a replicate has no fitted effects for the difference
  // to cancel, so it loses nothing against summing the residuals.
  double yy = 0.0;
  for (int i = 0; i < n; ++i) yy += y[i] * y[i];
  double cc = 0.0;
  for (int a = 0; a < r; ++a) cc += c[a] * c[a];
  const double rss = std::max(yy - cc, 0.0);
  const int q = model.q;
  const double* M = model.contrast[p];
  for (int b = 0; b < q; ++b) u[b] = mapped(M, q, r, c, b);
  const double df = model.df[p];
  const double d0 = d.prior_df;
  const double v = std::isinf(d0) ? 1.0 : (prior + rss) / (d0 + df);
  if (model.statistic == kLmT) {
    signed_value = u[0] / std::sqrt(v);
    return std::fabs(signed_value);
  }
  double ss = 0.0;
  for (int b = 0; b < q; ++b) ss += u[b] * u[b];
  signed_value = ss / (static_cast<double>(q) * v);
  return signed_value;
}

// The replicates of the linear model. Statistics on another residual df
// than the reference are tallied against the observed values carried back
// to their own df (one tally per df, `back`, computed once by the caller),
// which counts as carrying each statistic forward would, without the tail
// functions per draw.
class LmReplicates : public Replicates {
 public:
  LmReplicates(const Rcpp::List& model_list, const Rcpp::List& draw_list, int use_lattice,
               int cmrg_grid)
      : model_(read_model(model_list, counts_, rank_, df_, basis_, contrast_)),
        d_(read_draw(draw_list, model_, pool_, pattern_, use_lattice, cmrg_grid)),
        prior_draw_(d_.prior_df) {
    read_back(draw_list);
    // Working arrays, all before the first draw: each group's cells of a
    // tile, one feature's values, its coordinates and contrasts.
    const int G = model_.groups;
    cells_.resize(G);
    for (int g = 0; g < G; ++g) {
      int most = 0;
      for (int p = 0; p < model_.patterns; ++p) {
        most = std::max(most, model_.counts[static_cast<i64>(p) * G + g]);
      }
      cells_[g] = make_buffer<double>(static_cast<i64>(most) * kTile);
    }
    cursor_ = make_buffer<i64>(G);
    prior_ = make_buffer<double>(kTile);
    y_ = make_buffer<double>(model_.max_n);
    c_ = make_buffer<double>(model_.max_rank);
    u_ = make_buffer<double>(model_.q);
    samplers_.reserve(G);
    for (int g = 0; g < G; ++g) {
      samplers_.push_back(IndexSampler(static_cast<double>(d_.width[g]), use_lattice, cmrg_grid));
      samplers_.back().split_lattice();
    }
  }

  int rows() const override { return d_.rows; }

  void add_tallies(std::vector<Tally>& out, const double* obs, i64 nobs) const override {
    add_carried_tallies(out, obs, nobs, back_);
  }

  // Tile by tile: the chi-squared variates of its features, then the cells
  // of each variance group in turn, feature by feature. The lattice sampler
  // draws in halves mode where the group's pool allows (split_lattice()).
  void draw(TallySink& sink, StopPoll& poll) override {
    const int G = model_.groups;
    for (int first = 0; first < d_.rows; first += kTile) {
      const int last = std::min(d_.rows, first + kTile);
      for (int j = first; j < last; ++j) prior_[j - first] = prior_draw_();
      for (int g = 0; g < G; ++g) {
        i64 need = 0;
        for (int j = first; j < last; ++j) {
          need += model_.counts[static_cast<i64>(d_.pattern[j]) * G + g];
        }
        const double* base = d_.pool + d_.start[g];
        double* out = cells_[g].data();
        // a tile's cells of a group are one run of draws: no half is
        // carried out of it, whatever the calls a run is cut into
        samplers_[g].drop_pending();
        draw_in_chunks(samplers_[g], need,
                       [&](i64 start, const std::uint64_t* idx, int len) {
                         for (int a = 0; a < len; ++a) out[start + a] = base[idx[a]];
                         poll(len);
                       });
        cursor_[g] = 0;
      }
      for (int j = first; j < last; ++j) {
        const int p = d_.pattern[j];
        int i = 0;
        for (int g = 0; g < G; ++g) {
          const int k = model_.counts[static_cast<i64>(p) * G + g];
          const double* z = cells_[g].data() + cursor_[g];
          for (int a = 0; a < k; ++a) y_[i++] = z[a];
          cursor_[g] += k;
        }
        double value;
        const double e = fit_statistic(model_, d_, j, y_.data(), prior_[j - first], c_.data(),
                                       u_.data(), value);
        sink.add(e, value, tally_of_[p]);
        poll(i);
      }
    }
  }

  double to_reference(int k, double x) const override {
    return carry_df(x, model_.statistic == kLmF, static_cast<double>(model_.q), tally_df_[k],
                    d_.ref_df);
  }

  void check() const override {
    for (const IndexSampler& s : samplers_) {
      check_draws(s, kOffGridMessage, "nt_tally: R_unif_index() returned an index outside the pool");
    }
  }

 private:
  void read_back(const Rcpp::List& draw_list) {
    Rcpp::NumericVector back_df(element(draw_list, "back_df"));
    Rcpp::List back(element(draw_list, "back"));
    if (back.size() != back_df.size()) {
      Rcpp::stop("nt_tally: back and back_df must have the same length");
    }
    tally_of_.assign(model_.patterns, 0);
    for (int p = 0; p < model_.patterns; ++p) {
      const double total = d_.prior_df + model_.df[p];
      if (std::isinf(total) || total == d_.ref_df) continue;
      const i64 at = std::find(back_df.begin(), back_df.end(), total) - back_df.begin();
      if (at == back_df.size()) {
        Rcpp::stop("nt_tally: no observed values carried back to a pattern's residual df");
      }
      tally_of_[p] = static_cast<int>(at) + 1;
    }
    tally_df_.assign(1, d_.ref_df);
    for (R_xlen_t k = 0; k < back_df.size(); ++k) tally_df_.push_back(back_df[k]);
    for (R_xlen_t k = 0; k < back.size(); ++k) back_.push_back(Rcpp::NumericVector(back[k]));
  }

  // The vectors stay protected by these handles while the structs point
  // into them.
  Rcpp::IntegerVector counts_, rank_, pattern_;
  Rcpp::NumericVector df_, basis_, contrast_, pool_;
  Model model_;
  Draw d_;
  ChisqSampler prior_draw_;
  std::vector<Rcpp::NumericVector> back_;
  std::vector<int> tally_of_;
  std::vector<double> tally_df_;
  std::vector<std::vector<double>> cells_;
  std::vector<i64> cursor_;
  std::vector<double> prior_, y_, c_, u_;
  std::vector<IndexSampler> samplers_;
};

}  // namespace

std::unique_ptr<Replicates> lm_replicates(const Rcpp::List& model, const Rcpp::List& draw,
                                          int use_lattice, int cmrg_grid) {
  return std::unique_ptr<Replicates>(new LmReplicates(model, draw, use_lattice, cmrg_grid));
}

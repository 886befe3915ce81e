// The one tally of every null: replicates are tallied against the observed
// statistics as they are made, so that no replicate is kept in memory or
// handed back to R. The kinds of replicates are sources (Replicates) in
// the units that draw them; this unit counts what they offer.
#ifndef QUILLBROOK_TALLY_H
#define QUILLBROOK_TALLY_H

#include <Rcpp.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

#include "host.h"

// A key whose unsigned order is the order of the (non-NaN) doubles, with
// -0 and +0 equal: the IEEE bit pattern of a non-negative double grows with
// its value, and negative ones are mirrored below them.
inline std::uint64_t order_key(double x) {
  if (x == 0.0) x = 0.0;
  std::uint64_t u;
  std::memcpy(&u, &x, sizeof u);
  return (u >> 63) != 0 ? ~u : (u | (1ULL << 63));
}

// findInterval(y, obs) for sorted obs without a binary search over all of
// obs per value: the keys between two central obs values are cut into
// equal buckets; guide[b] is the number of obs lying in buckets below b,
// so the answer for y in bucket b lies in [guide[b], guide[b + 1]], which
// is usually a few elements wide. Keys below and above the central
// range go to the first and last bucket.
class Tally {
 public:
  Tally(const double* obs, std::int64_t n) : obs_(obs), n_(n), lo_(0), hi_(0), shift_(0), last_(1) {
    if (n == 0) return;
    // The central range leaves out a few extreme obs, and zeros and
    // infinities (a constant feature's t, say), which would otherwise
    // stretch it over hundreds of empty binades.
    std::int64_t a = n / 64;
    std::int64_t b = n - 1 - n / 64;
    std::int64_t first_pos = std::upper_bound(obs, obs + n, 0.0) - obs;
    std::int64_t last_fin = n - 1;
    while (last_fin >= 0 && std::isinf(obs[last_fin]) && obs[last_fin] > 0) --last_fin;
    if (first_pos <= b && first_pos > a) a = first_pos;
    if (last_fin >= a && last_fin < b) b = last_fin;
    lo_ = order_key(obs[a]);
    hi_ = order_key(obs[b]);
    // Two buckets per obs, but at most 2^18 (a guide of 1 MB, which stays
    // in a core's cache): on a million obs a larger guide costs a memory
    // read per value more than the short search in a wider bucket.
    std::uint64_t buckets = 1;
    while (buckets < 2 * static_cast<std::uint64_t>(n) && buckets < (1ULL << 18)) buckets <<= 1;
    if (hi_ > lo_) {
      const std::uint64_t span = hi_ - lo_ - 1;
      while ((span >> shift_) >= buckets) ++shift_;
    }
    last_ = static_cast<std::int64_t>(buckets) + 1;
    guide_ = make_buffer<std::uint32_t>(last_ + 2);
    std::int64_t i = 0;
    for (std::int64_t g = 0; g <= last_ + 1; ++g) {
      while (i < n && bucket(order_key(obs[i])) < g) ++i;
      guide_[g] = static_cast<std::uint32_t>(i);
    }
  }

  // Number of obs <= y; y is not NaN.
  inline std::int64_t bin(double y) const {
    if (n_ == 0) return 0;
    const std::int64_t b = bucket(order_key(y));
    std::int64_t lo = guide_[b];
    std::int64_t hi = guide_[b + 1];
    while (hi - lo > 8) {
      const std::int64_t mid = lo + (hi - lo) / 2;
      if (obs_[mid] <= y) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    while (lo < hi && obs_[lo] <= y) ++lo;
    return lo;
  }

 private:
  inline std::int64_t bucket(std::uint64_t key) const {
    if (key < lo_) return 0;
    if (key >= hi_) return last_;
    return 1 + static_cast<std::int64_t>((key - lo_) >> shift_);
  }

  const double* obs_;
  std::int64_t n_;
  std::uint64_t lo_, hi_;
  int shift_;
  std::int64_t last_;
  std::vector<std::uint32_t> guide_;  // obs positions; obs is checked shorter than 2^32
};

// The `cap` largest values offered, kept as a min-heap: the upper tail of
// a null, for the tail fit, without keeping the null itself. Once the heap
// is full a value enters only when it beats the smallest kept one, which
// after the first few replicates is rare, so the common path is one
// comparison. The storage is reserved up front: offering never allocates.
class TopValues {
 public:
  explicit TopValues(std::int64_t cap) : cap_(cap < 0 ? 0 : static_cast<std::size_t>(cap)) {
    heap_ = make_buffer<double>(static_cast<std::int64_t>(cap_));
    heap_.clear();
  }

  inline void offer(double x) {
    if (heap_.size() < cap_) {
      heap_.push_back(x);
      std::push_heap(heap_.begin(), heap_.end(), std::greater<double>());
    } else if (cap_ > 0 && x > heap_.front()) {
      std::pop_heap(heap_.begin(), heap_.end(), std::greater<double>());
      heap_.back() = x;
      std::push_heap(heap_.begin(), heap_.end(), std::greater<double>());
    }
  }

  const std::vector<double>& values() const { return heap_; }

 private:
  std::size_t cap_;
  std::vector<double> heap_;
};

// The largest `cap` of `values`, decreasing, as a new numeric vector.
Rcpp::NumericVector largest_values(std::vector<double> values, std::int64_t cap);

// A source of null replicates, one kind per null (the linear model's
// pools, the classical statistics' class pools, blocks drawn without
// replacement, permutations within classes). Each call of `draw` makes one
// replicate and offers every feature's statistic to the sink, in feature
// order, telling `poll` of its work as it goes (so that a stop ends a long
// replicate). Sources hold every working array before the first draw and
// draw only inside the caller's RNG scope.
class TallySink;

class Replicates {
 public:
  virtual ~Replicates() {}
  virtual int rows() const = 0;
  // Called once before the RNG scope with the number of replicates to
  // come, so that a source with per-replicate outputs holds their storage
  // before the first draw.
  virtual void prepare(int) {}
  // The tallies its statistics join: against the observed values, and
  // (a linear model with features on other residual df) against them
  // carried back to each other df.
  virtual void add_tallies(std::vector<Tally>& out, const double* obs, std::int64_t nobs) const {
    out.emplace_back(obs, nobs);
  }
  virtual void draw(TallySink& sink, StopPoll& poll) = 0;
  // A statistic of tally k (k > 0: on another residual df) on the reference
  // df's scale; monotone increasing.
  virtual double to_reference(int, double x) const { return x; }
  // Raises what went wrong in the draws; called after the RNG scope.
  virtual void check() const = 0;
  // Outputs of the replicates as wholes (see JointTally), appended to the
  // tally's result list; none for a source whose features are drawn apart.
  virtual void joint(std::vector<named_vector>&) const {}
};
// The tallies of a source whose features are on several residual df: the
// observed values, then each df's observed values carried back to the
// reference df (`back`, each sorted like `obs`).
inline void add_carried_tallies(std::vector<Tally>& out, const double* obs, std::int64_t nobs,
                                const std::vector<Rcpp::NumericVector>& back) {
  out.emplace_back(obs, nobs);
  for (const Rcpp::NumericVector& v : back) {
    if (v.size() != nobs) Rcpp::stop("nt_tally: each element of back must be as long as obs");
    for (std::int64_t i = 0; i < nobs; ++i) {
      if (std::isnan(v[i]) || (i > 0 && v[i] < v[i - 1])) {
        Rcpp::stop("nt_tally: back must be sorted increasingly, without NaN");
      }
    }
    out.emplace_back(v.begin(), nobs);
  }
}


// A statistic on `total` residual df carried to `ref` df: the value with
// the same upper tail probability, so that features on several df join
// one null. Monotone increasing in x; `f_test` false for a signed t.
inline double carry_df(double x, bool f_test, double q, double total, double ref) {
  if (std::isnan(x)) return x;
  if (!f_test) {
    const double a = R::qt(R::pt(std::fabs(x), total, 0, 1), ref, 0, 1);
    return x < 0 ? -a : a;
  }
  return R::qf(R::pf(x, q, total, 0, 1), q, ref, 0, 1);
}

// What a null whose features are drawn together (one rotation for all)
// tells beyond each feature's counts, taken from each replicate's
// extremeness values as a whole and kept as counts, so that memory stays
// linear in the features:
//   maxt         step-down maxT counts (Westfall and Young 1993,
//                Algorithm 2.8): with the features in `order` by
//                decreasing observed extremeness, the replicate's
//                successive maxima from the least extreme upwards,
//                maxt[j] += (maximum over order[j..] >= observed at j);
//   maxima       each replicate's largest extremeness (NaN: none);
//   discoveries  with thresholds c_1 >= ... >= c_L, the largest k with
//                #{i: e_i >= c_k} >= k (0 if none): what BH calls when
//                c_k is the extremeness whose p-value is alpha k / L.
// NaN extremeness (no statistic) takes part in none of them. An empty
// order or empty thresholds leave maxt or discoveries empty.
class JointTally {
 public:
  // observed: each of the rows features' observed extremeness; order:
  // 0-based features, checked by the caller; thresholds: c_1 >= ... >= c_L;
  // at: NaN, or one extremeness whose reach each replicate counts.
  JointTally(const double* observed, std::int64_t rows, std::vector<int> order,
             const std::vector<double>& thresholds, double at = R_NaN);
  void prepare(int nsim);
  // One replicate's extremeness values, every feature's in feature order.
  void replicate(const double* e);
  void append(std::vector<named_vector>& out) const;

 private:
  const double* observed_;
  std::int64_t rows_;
  std::vector<int> order_;
  std::vector<double> ascending_;  // the thresholds reversed, for bin()
  Tally bins_;
  std::vector<std::int64_t> hist_;
  Rcpp::NumericVector maxt_;
  Rcpp::NumericVector maxima_;
  Rcpp::IntegerVector discoveries_;
  double at_;
  Rcpp::IntegerVector beyond_;
  int done_;
};

// The tallies of a run: counts of null statistics against the observed
// values (tally 0) or against the observed values carried back to another
// residual df (tally k > 0), how many there are, the first `keep` in draw
// order and the `top` largest extremeness values of each tally.
class TallySink {
 public:
  TallySink(const std::vector<Tally>& tallies, std::int64_t bins, std::int64_t keep,
            std::int64_t top);

  // One feature's statistic: its extremeness `e` (NaN: no statistic) and
  // the value kept for plots (the signed t, or the F).
  inline void add(double e, double value, int k) {
    if (std::isnan(e)) return;
    cnt_[tallies_[k].bin(e)] += 1.0;
    m_ += 1.0;
    largest_[k].offer(e);
    if (nkept_ < keep_cap_) {
      kept_[nkept_] = value;
      kept_of_[nkept_++] = k;
    }
  }

  // list(counts, m, keep, top), kept and top values on the reference scale.
  Rcpp::List result(const Replicates& source) const;

 private:
  const std::vector<Tally>& tallies_;
  Rcpp::NumericVector counts_;
  double* cnt_;
  double m_;
  std::int64_t keep_cap_, nkept_, top_;
  std::vector<double> kept_;
  std::vector<int> kept_of_;
  std::vector<TopValues> largest_;
};

// nsim replicates of `source` tallied in one RNG scope; a stop throws a
// StopRequest once the scope is left (see raise_stops()).
Rcpp::List tally_replicates(Replicates& source, const std::vector<Tally>& tallies,
                            std::int64_t bins, int nsim, int keep, int top);

#endif

#include "numeric.h"

#include "tally.h"

#include <algorithm>
#include <functional>
#include <utility>
#include <vector>

#include "host.h"

TallySink::TallySink(const std::vector<Tally>& tallies, std::int64_t bins, std::int64_t keep,
                     std::int64_t top)
    : tallies_(tallies),
      counts_(new_zero_numeric(bins)),
      cnt_(counts_.begin()),
      m_(0.0),
      keep_cap_(keep),
      nkept_(0),
      top_(top),
      kept_(make_buffer<double>(keep)),
      kept_of_(make_buffer<int>(keep)) {
  largest_.reserve(tallies.size());
  for (std::size_t k = 0; k < tallies.size(); ++k) largest_.emplace_back(top);
}

// Carrying to the reference df is monotone, so the largest carried values
// are the carried largest ones of each tally.
Rcpp::List TallySink::result(const Replicates& source) const {
  Rcpp::NumericVector mv = new_zero_numeric(1);
  mv[0] = m_;
  Rcpp::NumericVector kv = new_zero_numeric(nkept_);
  for (std::int64_t i = 0; i < nkept_; ++i) {
    kv[i] = kept_of_[i] == 0 ? kept_[i] : source.to_reference(kept_of_[i], kept_[i]);
  }
  std::vector<double> tail(largest_[0].values());
  for (std::size_t k = 1; k < largest_.size(); ++k) {
    for (double e : largest_[k].values()) tail.push_back(source.to_reference(static_cast<int>(k), e));
  }
  Rcpp::NumericVector tv = largest_values(tail, top_);
  std::vector<named_vector> parts = {named_vector("counts", counts_), named_vector("m", mv),
                                     named_vector("keep", kv), named_vector("top", tv)};
  source.joint(parts);
  return named_list(parts);
}

Rcpp::List tally_replicates(Replicates& source, const std::vector<Tally>& tallies,
                            std::int64_t bins, int nsim, int keep, int top) {
  const std::int64_t keep_cap = std::min<std::int64_t>(keep, static_cast<std::int64_t>(nsim) * source.rows());
  TallySink sink(tallies, bins, keep_cap, top);
  source.prepare(nsim);
  {
    Rcpp::RNGScope scope;
    StopPoll poll;
    // Replicates without features draw nothing.
    for (int r = 0; r < nsim && source.rows() > 0; ++r) source.draw(sink, poll);
  }
  source.check();
  return sink.result(source);
}

Rcpp::NumericVector largest_values(std::vector<double> values, std::int64_t cap) {
  std::sort(values.begin(), values.end(), std::greater<double>());
  const std::int64_t n = std::min<std::int64_t>(cap, static_cast<std::int64_t>(values.size()));
  Rcpp::NumericVector out = new_zero_numeric(n);
  std::copy(values.begin(), values.begin() + n, out.begin());
  return out;
}

JointTally::JointTally(const double* observed, std::int64_t rows, std::vector<int> order,
                       const std::vector<double>& thresholds, double at)
    : observed_(observed),
      rows_(rows),
      order_(std::move(order)),
      ascending_(thresholds.rbegin(), thresholds.rend()),
      bins_(ascending_.data(), static_cast<std::int64_t>(ascending_.size())),
      hist_(make_buffer<std::int64_t>(static_cast<std::int64_t>(ascending_.size()) + 1)),
      maxt_(new_zero_numeric(static_cast<std::int64_t>(order_.size()))),
      maxima_(new_zero_numeric(0)),
      discoveries_(new_zero_integer(0)),
      at_(at),
      beyond_(new_zero_integer(0)),
      done_(0) {}

void JointTally::prepare(int nsim) {
  maxima_ = new_zero_numeric(nsim);
  std::fill(maxima_.begin(), maxima_.end(), R_NaN);
  discoveries_ = new_zero_integer(ascending_.empty() ? 0 : nsim);
  beyond_ = new_zero_integer(std::isnan(at_) ? 0 : nsim);
  done_ = 0;
}

void JointTally::replicate(const double* e) {
  if (done_ >= maxima_.size()) return;
  // maxT: the successive maxima run from the least extreme feature up.
  double top = R_NegInf;
  double* maxt = maxt_.begin();
  for (std::int64_t j = static_cast<std::int64_t>(order_.size()) - 1; j >= 0; --j) {
    const int i = order_[j];
    if (e[i] > top) top = e[i];  // false for NaN
    if (top >= observed_[i]) maxt[j] += 1.0;
  }
  // The replicate's maximum over every feature, not only the ordered ones.
  const std::int64_t L = static_cast<std::int64_t>(ascending_.size());
  double most = R_NaN;
  std::int64_t total = 0;
  if (L > 0) std::fill(hist_.begin(), hist_.end(), 0);
  const std::int64_t rows = rows_;
  // Values below the smallest threshold fall in bin 0 and count for no k:
  // most of a null's values, which then skip the search.
  const double lowest = L > 0 ? ascending_[0] : R_PosInf;
  // false for every value when at_ is NaN
  const double at = at_;
  int beyond = 0;
  for (std::int64_t i = 0; i < rows; ++i) {
    if (std::isnan(e[i])) continue;
    if (!(e[i] <= most)) most = e[i];  // true while most is NaN
    if (e[i] >= at) ++beyond;
    if (e[i] >= lowest) {
      ++hist_[bins_.bin(e[i])];
      ++total;
    }
  }
  maxima_[done_] = most;
  if (beyond_.size() > 0) beyond_[done_] = beyond;
  if (L > 0) {
    // bin(e) = b counts e among the b smallest thresholds c_L .. c_{L-b+1},
    // so #{i: e_i >= c_k} is the number of b >= L - k + 1; with s that
    // number, k runs down from L until s >= k. hist_[0] stays 0.
    std::int64_t s = total;
    std::int64_t k = L;
    for (; k >= 1; --k) {
      if (s >= k) break;
      s -= hist_[L - k + 1];
    }
    discoveries_[done_] = static_cast<int>(k);
  }
  ++done_;
}

void JointTally::append(std::vector<named_vector>& out) const {
  // replicates not drawn (no features) keep NaN maxima and 0 discoveries
  out.push_back(named_vector("maxt", maxt_));
  out.push_back(named_vector("maxima", maxima_));
  out.push_back(named_vector("discoveries", discoveries_));
  out.push_back(named_vector("beyond", beyond_));
}

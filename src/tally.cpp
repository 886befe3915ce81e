#include "numeric.h"

#include "tally.h"

#include <algorithm>
#include <functional>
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
  return named_list({named_vector("counts", counts_), named_vector("m", mv),
                     named_vector("keep", kv), named_vector("top", largest_values(tail, top_))});
}

Rcpp::List tally_replicates(Replicates& source, const std::vector<Tally>& tallies,
                            std::int64_t bins, int nsim, int keep, int top) {
  const std::int64_t keep_cap = std::min<std::int64_t>(keep, static_cast<std::int64_t>(nsim) * source.rows());
  TallySink sink(tallies, bins, keep_cap, top);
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

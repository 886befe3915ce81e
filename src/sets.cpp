/*
 * Checks a CSR description of feature sets, then tallies three statistics per set over null
 * replicates. The constructor gets the observed values from statistics(); each replicate() call
 * runs the same routine on its own vector and adds to the counts, moments and largest values,
 * which append() hands out. The tallies are flat, one block of S entries per statistic, so set s
 * of block q sits at q * S + s.
 */
#include "numeric.h"

#include "sets.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace {

Rcpp::RObject set_element(const Rcpp::List& list, const char* name) {
  return list_element(list, "nt_tally", name);
}

}  // namespace

// emplace_back() binds kCap by reference, which before C++17 needs this out-of-class definition to
// link.
const int SetTally::kCap;

SetTally::SetTally(const double* observed, std::int64_t rows, const Rcpp::List& sets)
    : rows_(rows), sets_(0), done_(0) {
  Rcpp::RObject o = set_element(sets, "offsets");
  Rcpp::RObject m = set_element(sets, "members");
  if (!Rf_isInteger(o) || !Rf_isInteger(m)) {
    Rcpp::stop("nt_tally: sets' offsets and members must be integer vectors");
  }
  Rcpp::IntegerVector ov(o), mv(m);
  if (ov.size() < 1 || ov[0] != 0 || ov[ov.size() - 1] != mv.size()) {
    Rcpp::stop("nt_tally: sets' offsets must run from 0 to length(members)");
  }
  // Strict increase leaves no set empty, so statistics() never divides by zero; with the end
  // checks it also keeps each offset within members. Offsets 0, 2, 5 give sets of 2 and 3 members.
  for (R_xlen_t k = 1; k < ov.size(); ++k) {
    if (!(ov[k] > ov[k - 1])) Rcpp::stop("nt_tally: every set needs a member (offsets increasing)");
  }
  for (R_xlen_t k = 0; k < mv.size(); ++k) {
    // NA_integer_ is the smallest int, so it fails the first test.
    if (mv[k] < 0 || mv[k] >= rows) Rcpp::stop("nt_tally: set members must be 0-based features");
  }
  // One non-finite t would spread to every set through the overall mean.
  for (std::int64_t i = 0; i < rows; ++i) {
    if (!std::isfinite(observed[i])) Rcpp::stop("nt_tally: sets need a finite t for every feature");
  }
  offsets_.assign(ov.begin(), ov.end());
  members_.assign(mv.begin(), mv.end());
  sets_ = static_cast<int>(ov.size()) - 1;
  const std::int64_t S = sets_;
  obs_a_ = make_buffer<double>(S);
  obs_b_ = make_buffer<double>(S);
  obs_c_ = make_buffer<double>(S);
  a_ = make_buffer<double>(S);
  b_ = make_buffer<double>(S);
  c_ = make_buffer<double>(S);
  statistics(observed, obs_a_.data(), obs_b_.data(), obs_c_.data());
  count_ = new_zero_numeric(3 * S);
  moment_ = new_zero_numeric(4 * S);
  top_.reserve(static_cast<std::size_t>(3 * S));
  for (std::int64_t k = 0; k < 3 * S; ++k) top_.emplace_back(kCap);
}

void SetTally::statistics(const double* t, double* a, double* b, double* c) const {
  // the mean over all features in index order, as every sum here
  double all = 0.0;
  for (std::int64_t i = 0; i < rows_; ++i) all += t[i];
  const double tbar = all / static_cast<double>(rows_);
  for (int s = 0; s < sets_; ++s) {
    double s1 = 0.0, s2 = 0.0;
    for (int j = offsets_[s]; j < offsets_[s + 1]; ++j) {
      const double v = t[members_[j]];
      s1 += v;
      s2 += v * v;
    }
    const double n = static_cast<double>(offsets_[s + 1] - offsets_[s]);
    // With t = 1, -3, 2, 4 and members 0 and 1: a = -1, b = 5, tbar = 1 and c = -2.
    a[s] = s1 / n;
    b[s] = s2 / n;
    c[s] = a[s] - tbar;
  }
}

void SetTally::replicate(const double* t) {
  statistics(t, a_.data(), b_.data(), c_.data());
  double* count = count_.begin();
  double* moment = moment_.begin();
  const std::int64_t S = sets_;
  for (std::int64_t s = 0; s < S; ++s) {
    const double ea = std::fabs(a_[s]);
    const double eb = b_[s];
    const double ec = std::fabs(c_[s]);
    // Each comparison adds 1 or 0; a tie counts as extreme and a NaN does not.
    count[s] += ea >= std::fabs(obs_a_[s]);
    count[S + s] += eb >= obs_b_[s];
    count[2 * S + s] += ec >= std::fabs(obs_c_[s]);
    // Moments stay raw sums, not divided by the number of replicates.
    moment[s] += a_[s] * a_[s];
    moment[S + s] += eb;
    moment[2 * S + s] += eb * eb;
    moment[3 * S + s] += c_[s] * c_[s];
    top_[s].offer(ea);
    top_[S + s].offer(eb);
    top_[2 * S + s].offer(ec);
  }
  ++done_;
}

void SetTally::append(std::vector<named_vector>& out) const {
  const std::int64_t S = sets_;
  Rcpp::NumericVector obs = new_zero_numeric(3 * S);
  for (std::int64_t s = 0; s < S; ++s) {
    obs[s] = obs_a_[s];
    obs[S + s] = obs_b_[s];
    obs[2 * S + s] = obs_c_[s];
  }
  // each set's kept values, decreasing, padded with NaN to kCap
  Rcpp::NumericVector top = new_zero_numeric(3 * S * kCap);
  for (std::int64_t k = 0; k < 3 * S; ++k) {
    // A copy, since the heap is not in sorted order and must stay intact.
    std::vector<double> v = top_[k].values();
    std::sort(v.begin(), v.end(), [](double x, double y) { return x > y; });
    for (int j = 0; j < kCap; ++j) {
      // After 10 replicates a set has 10 values followed by 54 NaN.
      top[k * kCap + j] = j < static_cast<int>(v.size()) ? v[j] : R_NaN;
    }
  }
  out.push_back(named_vector("set_observed", obs));
  out.push_back(named_vector("set_counts", count_));
  out.push_back(named_vector("set_moments", moment_));
  out.push_back(named_vector("set_top", top));
}

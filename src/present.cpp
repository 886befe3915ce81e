#include "numeric.h"

#include "present.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "host.h"
#include "two_group.h"

// Welch t and pooled SD of every row of x / unit, group 1 being the
// columns `cols1` (1-based) and group 2 `cols2`: the moments, sums and
// square roots of the two-group routine on the rescaled rows, so the same
// bits, read from x a block of rows at a time instead of from a rescaled
// copy of it.
extern "C" SEXP nt_welch_rows(SEXP x_, SEXP unit_, SEXP cols1_, SEXP cols2_) {
  BEGIN_RCPP
  Rcpp::NumericMatrix x(x_);
  Rcpp::NumericVector unit(unit_);
  Rcpp::IntegerVector cols1(cols1_);
  Rcpp::IntegerVector cols2(cols2_);
  const i64 m = x.nrow();
  const int columns = x.ncol();
  if (unit.size() != m) Rcpp::stop("nt_welch_rows: unit must have one entry per row of x");
  const Rcpp::IntegerVector* groups[2] = {&cols1, &cols2};
  for (const Rcpp::IntegerVector* cols : groups) {
    for (int c : *cols) {
      if (c < 1 || c > columns) Rcpp::stop("nt_welch_rows: column index out of range");
    }
  }
  const int n1 = static_cast<int>(cols1.size());
  const int n2 = static_cast<int>(cols2.size());
  const int block = static_cast<int>(std::min<i64>(m, 4096));
  std::vector<double> values = make_buffer<double>(static_cast<i64>(std::max(n1, n2)) * block);
  std::vector<double> mean1 = make_buffer<double>(block), mean2 = make_buffer<double>(block);
  std::vector<double> ss1 = make_buffer<double>(block), ss2 = make_buffer<double>(block);
  std::vector<double> pooled = make_buffer<double>(block), se = make_buffer<double>(block);
  Rcpp::NumericVector t = new_zero_numeric(m);
  Rcpp::NumericVector sp = new_zero_numeric(m);
  const double* xv = x.begin();
  const double* u = unit.begin();
  for (i64 first = 0; first < m; first += block) {
    const int rows = static_cast<int>(std::min<i64>(block, m - first));
    std::fill(pooled.begin(), pooled.begin() + rows, 0.0);
    for (int g = 0; g < 2; ++g) {
      const Rcpp::IntegerVector& cols = *groups[g];
      const int n = static_cast<int>(cols.size());
      for (int s = 0; s < n; ++s) {
        const double* col = xv + m * (cols[s] - 1) + first;
        double* out = values.data() + static_cast<i64>(s) * rows;
        for (int j = 0; j < rows; ++j) out[j] = col[j] / u[first + j];
      }
      block_moments(values.data(), rows, n, g == 0 ? mean1.data() : mean2.data(), pooled.data(),
                    g == 0 ? ss1.data() : ss2.data());
    }
    pooled_sd(pooled.data(), n1, n2, rows, sp.begin() + first);
    welch_t(mean1.data(), mean2.data(), ss1.data(), ss2.data(), n1, n2, rows, se.data(),
            t.begin() + first);
  }
  return named_pair(named_vector("t", t), named_vector("sp", sp));
  END_RCPP
}

#include "records.h"

#include <cmath>
#include <vector>

#include "host.h"

// For each column j of x (m rows): by_col[j] = sum_i sqrt(i) x[i, j] over
// its finite values; over all columns: the sum of the finite values'
// squares, the count of non-finite values, the sum of their 1-based
// positions in the matrix, and how many of them are NA or NaN. Each
// column's sums accumulate in long double and the columns' in double, as
// R's sum() over each column and `+` across them do, so that fingerprints
// recorded by earlier versions, computed that way in R, still agree.
extern "C" SEXP nt_fingerprint(SEXP x_) {
  BEGIN_RCPP
  if (!Rf_isMatrix(x_) || !Rf_isReal(x_)) Rcpp::stop("nt_fingerprint: x must be a numeric matrix");
  Rcpp::NumericMatrix x(x_);
  const std::int64_t m = x.nrow();
  const int n = x.ncol();
  std::vector<double> w(static_cast<std::size_t>(m));
  for (std::int64_t i = 0; i < m; ++i) w[i] = std::sqrt(static_cast<double>(i + 1));
  Rcpp::NumericVector by_col = new_zero_numeric(n);
  double squares = 0.0;
  double at = 0.0;
  double nonfinite = 0.0;
  double missing = 0.0;
  const double* xv = x.begin();
  for (int j = 0; j < n; ++j) {
    const double* col = xv + m * j;
    long double s = 0.0L;
    long double sq = 0.0L;
    long double pos = 0.0L;
    for (std::int64_t i = 0; i < m; ++i) {
      double v = col[i];
      if (!std::isfinite(v)) {
        nonfinite += 1.0;
        pos += static_cast<double>(j) * static_cast<double>(m) + static_cast<double>(i + 1);
        if (std::isnan(v)) missing += 1.0;
        v = 0.0;
      }
      s += w[i] * v;
      sq += v * v;
    }
    by_col[j] = static_cast<double>(s);
    squares += static_cast<double>(sq);
    at += static_cast<double>(pos);
  }
  // each result held by an Rcpp vector, so that allocating the next one
  // cannot collect it
  Rcpp::NumericVector squares_(1, squares), nonfinite_(1, nonfinite), at_(1, at),
      missing_(1, missing);
  return named_list({{"by_col", by_col}, {"squares", squares_}, {"nonfinite", nonfinite_},
                     {"nonfinite_at", at_}, {"missing", missing_}});
  END_RCPP
}

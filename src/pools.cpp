#include "numeric.h"

#include "pools.h"

#include <cmath>
#include <vector>

#include "host.h"

namespace {

// 1 - 2^-53: the largest double below 1, where (1 + q) / 2 is held so that
// the score stays finite.
const double kBelowOne = 1.0 - 1.0 / 9007199254740992.0;

// The normal score of a studentised residual t on d residual df (see
// R/stage_null.R), with the operations of the R expression in the same order,
// so the same bits: with d >= 2, sign(t) qnorm(min((1 + q) / 2, 1 - 2^-53))
// for q = pbeta(min(t^2 / d, 1), 1/2, (d - 1) / 2); with one df, t itself.
inline double score(double t, double d) {
  if (!(d >= 2.0)) return t;
  double x = t * t / d;
  if (x > 1.0) x = 1.0;
  const double q = R::pbeta(x, 0.5, (d - 1.0) / 2.0, 1, 0);
  double p = (1.0 + q) / 2.0;
  if (p > kBelowOne) p = kBelowOne;
  const double sign = t > 0.0 ? 1.0 : (t == 0.0 ? 0.0 : -1.0);
  return sign * R::qnorm(p, 0.0, 1.0, 1, 0);
}

}  // namespace

// The pools from the fit's residual parts (each a list of `rows`, 1-based
// features, `r`, their whitened residuals over sqrt(1 - h) with one column
// per sample, and `group`, each column's variance group): every residual is
// divided by its feature's residual SD, sqrt(rss / df) (by sqrt(v), its
// moderated variance, with one residual df), and its normal score joins its
// group's pool, part by part and sample by sample. Residuals that are
// missing, or of a feature without spread, are left out. The scores are
// not yet scaled to unit mean square.
extern "C" SEXP nt_residual_scores(SEXP parts_, SEXP df_, SEXP rss_, SEXP v_, SEXP groups_) {
  BEGIN_RCPP
  Rcpp::List parts(parts_);
  Rcpp::NumericVector df(df_), rss(rss_), v(v_);
  const int groups = Rcpp::as<int>(groups_);
  const i64 m = df.size();
  if (groups < 1) Rcpp::stop("nt_residual_scores: groups must be at least 1");
  if (rss.size() != m || v.size() != m) {
    Rcpp::stop("nt_residual_scores: df, rss and v must have one entry per feature");
  }
  // each feature's residual SD, once
  std::vector<double> sd = make_buffer<double>(m);
  for (i64 j = 0; j < m; ++j) {
    sd[j] = std::isnan(df[j]) ? NA_REAL : df[j] >= 2.0 ? std::sqrt(rss[j] / df[j]) : std::sqrt(v[j]);
  }
  // room for every residual of each group, so that the loop never allocates
  std::vector<i64> room(groups, 0);
  for (R_xlen_t k = 0; k < parts.size(); ++k) {
    Rcpp::List part(parts[k]);
    Rcpp::NumericMatrix r(list_element(part, "nt_residual_scores", "r"));
    Rcpp::IntegerVector group(list_element(part, "nt_residual_scores", "group"));
    if (group.size() != r.ncol()) Rcpp::stop("nt_residual_scores: a part needs one group per column");
    for (int c = 0; c < r.ncol(); ++c) {
      if (group[c] < 1 || group[c] > groups) Rcpp::stop("nt_residual_scores: group out of range");
      room[group[c] - 1] += r.nrow();
    }
  }
  std::vector<std::vector<double>> pools(groups);
  for (int g = 0; g < groups; ++g) pools[g].reserve(static_cast<std::size_t>(room[g]));
  for (R_xlen_t k = 0; k < parts.size(); ++k) {
    Rcpp::List part(parts[k]);
    Rcpp::IntegerVector rows(list_element(part, "nt_residual_scores", "rows"));
    Rcpp::NumericMatrix r(list_element(part, "nt_residual_scores", "r"));
    Rcpp::IntegerVector group(list_element(part, "nt_residual_scores", "group"));
    const i64 nr = r.nrow();
    if (rows.size() != nr) Rcpp::stop("nt_residual_scores: a part needs one row per feature");
    for (i64 i = 0; i < nr; ++i) {
      if (rows[i] < 1 || rows[i] > m) Rcpp::stop("nt_residual_scores: feature index out of range");
    }
    for (int c = 0; c < r.ncol(); ++c) {
      std::vector<double>& pool = pools[group[c] - 1];
      const double* col = r.begin() + nr * c;
      for (i64 i = 0; i < nr; ++i) {
        const i64 j = rows[i] - 1;
        const double s = sd[j];
        if (!(std::isfinite(s) && s > 0.0) || std::isnan(col[i])) continue;
        pool.push_back(score(col[i] / s, df[j]));
      }
    }
  }
  Rcpp::List out(groups);
  for (int g = 0; g < groups; ++g) out[g] = Rcpp::NumericVector(pools[g].begin(), pools[g].end());
  return out;
  END_RCPP
}

// LAPACK's character arguments are passed with their lengths.
#define USE_FC_LEN_T

#include "numeric.h"

#include "ratios.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <algorithm>
#include <unordered_map>
#include <vector>

#include <R_ext/Lapack.h>

#include "host.h"

#ifndef FCONE
#define FCONE
#endif

// Feature i has sums of squares ss[i, g] on total[i] residual df. For group
// weights e (exp(-log ratio)), prior cc = d0 s0^2 and prior df d0:
//   S_i = sum_g ss[i, g] e_g,  q_i = cc + S_i,  w_i = (d0 + total_i) / q_i.
// Returns, summed over features,
//   wlogq = (d0 + total) log q,  logq = log q,  w,  ss_w[g] = ss[, g] w,
//   inv_q = 1 / q,  ss_inv_q[g] = ss[, g] / q,  w2_s = w S / q,
//   ss_w2[g] = ss[, g] w / q,  ss_ss_w2[g, h] = ss[, g] ss[, h] w / q.
// The sums run in double in the features' order, so the result is the same
// on every machine.
extern "C" SEXP nt_ratio_sums(SEXP ss_, SEXP total_, SEXP scale_, SEXP cc_, SEXP d0_) {
  BEGIN_RCPP
  Rcpp::NumericMatrix ss(ss_);
  Rcpp::NumericVector total(total_);
  Rcpp::NumericVector scale(scale_);
  const double cc = Rcpp::as<double>(cc_);
  const double d0 = Rcpp::as<double>(d0_);
  const i64 n = ss.nrow();
  const int G = ss.ncol();
  if (G < 1) Rcpp::stop("nt_ratio_sums: ss must have at least one column");
  if (total.size() != n) Rcpp::stop("nt_ratio_sums: total must have one entry per row of ss");
  if (scale.size() != G) Rcpp::stop("nt_ratio_sums: scale must have one entry per column of ss");
  if (!std::isfinite(cc) || !std::isfinite(d0) || cc <= 0.0 || d0 < 0.0) {
    Rcpp::stop("nt_ratio_sums: cc must be positive and d0 non-negative, both finite");
  }
  const double* s = ss.begin();
  const double* t = total.begin();
  std::vector<double> e(scale.begin(), scale.end());
  double wlogq = 0.0, logq = 0.0, w_sum = 0.0, inv_q = 0.0, w2_s = 0.0;
  std::vector<double> ss_w(G), ss_inv_q(G), ss_w2(G), ss_ss_w2(static_cast<std::size_t>(G) * G);
  std::vector<double> row(G);
  for (i64 i = 0; i < n; ++i) {
    double S = 0.0;
    for (int g = 0; g < G; ++g) {
      row[g] = s[i + n * g];
      S += row[g] * e[g];
    }
    const double q = cc + S;
    const double lq = std::log(q);
    const double a = d0 + t[i];
    const double w = a / q;
    const double iq = 1.0 / q;
    const double w2 = w / q;
    wlogq += a * lq;
    logq += lq;
    w_sum += w;
    inv_q += iq;
    w2_s += w2 * S;
    for (int g = 0; g < G; ++g) {
      ss_w[g] += row[g] * w;
      ss_inv_q[g] += row[g] * iq;
      const double rw = row[g] * w2;
      ss_w2[g] += rw;
      for (int h = 0; h < G; ++h) ss_ss_w2[g + static_cast<std::size_t>(G) * h] += rw * row[h];
    }
  }
  // each result held by an Rcpp vector, so that allocating the next one
  // cannot collect it
  Rcpp::NumericMatrix cross(G, G);
  std::copy(ss_ss_w2.begin(), ss_ss_w2.end(), cross.begin());
  Rcpp::NumericVector wlogq_(1, wlogq), logq_(1, logq), w_(1, w_sum), inv_q_(1, inv_q),
      w2_s_(1, w2_s);
  Rcpp::NumericVector ss_w_(ss_w.begin(), ss_w.end()), ss_inv_q_(ss_inv_q.begin(), ss_inv_q.end()),
      ss_w2_(ss_w2.begin(), ss_w2.end());
  return named_list({{"wlogq", wlogq_}, {"logq", logq_}, {"w", w_}, {"ss_w", ss_w_},
                     {"inv_q", inv_q_}, {"ss_inv_q", ss_inv_q_}, {"w2_s", w2_s_},
                     {"ss_w2", ss_w2_}, {"ss_ss_w2", cross}});
  END_RCPP
}

// The features that inform the ratios, read from each feature's groups'
// sums of squares ss and residual df d (features x groups), in one pass:
// the rows marked in `use` (all when NULL), their sums of squares scaled by
// col_scale[g] * row_scale[i] (as R's ss[, g] * (col_scale[g] * row_scale)),
// kept when some group has df (d > 1e-8) and every group's scaled sum is
// finite and positive where it has df. Groups without df count 0 in both.
// Returns the kept rows' ss and d, their total df `dsum` and mean square
// `mean_square` (row sums as R's rowSums() forms them, in long double), and
// the distinct totals `ud` in order of first appearance with their counts.
extern "C" SEXP nt_ratio_prep(SEXP ss_, SEXP d_, SEXP row_scale_, SEXP col_scale_, SEXP use_) {
  BEGIN_RCPP
  Rcpp::NumericMatrix ss(ss_);
  Rcpp::NumericMatrix d(d_);
  Rcpp::NumericVector row_scale(row_scale_);
  Rcpp::NumericVector col_scale(col_scale_);
  const i64 m = ss.nrow();
  const int G = ss.ncol();
  if (G < 1) Rcpp::stop("nt_ratio_prep: ss must have at least one column");
  if (d.nrow() != m || d.ncol() != G) Rcpp::stop("nt_ratio_prep: d must have the shape of ss");
  if (row_scale.size() != m) Rcpp::stop("nt_ratio_prep: row_scale must have one entry per row of ss");
  if (col_scale.size() != G) Rcpp::stop("nt_ratio_prep: col_scale must have one entry per column of ss");
  const bool all_rows = Rf_isNull(use_);
  Rcpp::LogicalVector use(all_rows ? Rcpp::LogicalVector(0) : Rcpp::LogicalVector(use_));
  if (!all_rows && use.size() != m) Rcpp::stop("nt_ratio_prep: use must have one entry per row of ss");
  const double* s = ss.begin();
  const double* dv = d.begin();
  const double* rs = row_scale.begin();
  std::vector<double> cs(col_scale.begin(), col_scale.end());
  // first pass: which rows are kept
  std::vector<int> kept;
  for (i64 i = 0; i < m; ++i) {
    if (!all_rows && use[i] != TRUE) continue;
    bool any_df = false;
    bool ok = true;
    for (int g = 0; g < G; ++g) {
      const bool has = dv[i + m * g] > 1e-8;
      const double v = s[i + m * g] * (cs[g] * rs[i]);
      any_df = any_df || has;
      if (!(std::isfinite(v) && (v > 0.0 || !has))) ok = false;
    }
    if (any_df && ok) kept.push_back(static_cast<int>(i));
  }
  const i64 n = static_cast<i64>(kept.size());
  Rcpp::NumericMatrix ss_out(static_cast<int>(n), G);
  Rcpp::NumericMatrix d_out(static_cast<int>(n), G);
  Rcpp::NumericVector dsum = new_zero_numeric(n);
  Rcpp::NumericVector mean_square = new_zero_numeric(n);
  double* so = ss_out.begin();
  double* dout = d_out.begin();
  std::vector<double> ud;
  std::vector<int> count;
  std::unordered_map<std::uint64_t, int> seen;
  int last = -1;
  std::uint64_t last_bits = 0;
  for (i64 k = 0; k < n; ++k) {
    const i64 i = kept[k];
    long double sum_ss = 0.0L, sum_d = 0.0L;
    for (int g = 0; g < G; ++g) {
      const double dg = dv[i + m * g];
      const bool has = dg > 1e-8;
      const double v = has ? s[i + m * g] * (cs[g] * rs[i]) : 0.0;
      const double dk = has ? dg : 0.0;
      so[k + n * g] = v;
      dout[k + n * g] = dk;
      sum_ss += v;
      sum_d += dk;
    }
    const double t = static_cast<double>(sum_d);
    dsum[k] = t;
    mean_square[k] = static_cast<double>(sum_ss) / t;
    // totals are positive, so their bits identify them; runs of equal
    // totals are the rule, so the last one is tried first
    std::uint64_t bits;
    std::memcpy(&bits, &t, sizeof bits);
    if (last < 0 || bits != last_bits) {
      auto at = seen.find(bits);
      if (at == seen.end()) {
        at = seen.emplace(bits, static_cast<int>(ud.size())).first;
        ud.push_back(t);
        count.push_back(0);
      }
      last = at->second;
      last_bits = bits;
    }
    ++count[last];
  }
  Rcpp::NumericVector ud_(ud.begin(), ud.end());
  Rcpp::IntegerVector count_(count.begin(), count.end());
  return named_list({{"ss", ss_out}, {"d", d_out}, {"dsum", dsum}, {"mean_square", mean_square},
                     {"ud", ud_}, {"count", count_}});
  END_RCPP
}

// stats::median(x) of a double vector, by selection on a copy instead of
// R's partial sort (a tenth of its time on 850,000 values). The same bits:
// the middle value, or for even n the mean of the two middle values as
// mean() computes it, in long double with its second, correcting pass.
// NA when x has an NA or NaN, as median() without na.rm.
extern "C" SEXP nt_median(SEXP x_) {
  BEGIN_RCPP
  Rcpp::NumericVector x(x_);
  const i64 n = x.size();
  for (i64 i = 0; i < n; ++i) {
    if (std::isnan(x[i])) return Rcpp::wrap(NA_REAL);
  }
  if (n == 0) return Rcpp::wrap(NA_REAL);
  std::vector<double> v(x.begin(), x.end());
  const i64 half = (n + 1) / 2;  // 1-based, as median() counts
  std::nth_element(v.begin(), v.begin() + (half - 1), v.end());
  const double lo = v[half - 1];
  if (n % 2 == 1) return Rcpp::wrap(lo);
  const double hi = *std::min_element(v.begin() + half, v.end());
  long double s = static_cast<long double>(lo) + static_cast<long double>(hi);
  s /= 2;
  if (std::isfinite(static_cast<double>(s))) {
    long double t = (lo - s) + (hi - s);
    s += t / 2;
  }
  return Rcpp::wrap(static_cast<double>(s));
  END_RCPP
}

// The upper Cholesky factor of a square matrix as chol() computes it (the
// upper triangle through LAPACK's dpotrf, the lower one zeroed), or NULL
// when it has none: chol() signals that as an error, and the handler that
// caught it would catch whatever else R raised meanwhile (a time limit,
// which R then clears) and let the run go on.
extern "C" SEXP nt_chol(SEXP a_) {
  BEGIN_RCPP
  Rcpp::NumericMatrix a(a_);
  int n = a.nrow();
  if (n < 1 || a.ncol() != n) return R_NilValue;
  Rcpp::NumericMatrix u = Rcpp::clone(a);
  const i64 m = n;
  for (i64 j = 0; j < m; ++j) {
    for (i64 i = j + 1; i < m; ++i) u[i + m * j] = 0.0;
  }
  int info = 0;
  F77_CALL(dpotrf)("U", &n, u.begin(), &n, &info FCONE);
  if (info != 0) return R_NilValue;
  return u;
  END_RCPP
}

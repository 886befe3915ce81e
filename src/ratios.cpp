#include "numeric.h"

#include "ratios.h"

#include <cmath>
#include <vector>

#include "host.h"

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

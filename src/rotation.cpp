#include "numeric.h"

#include "rotation.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "host.h"
#include "sets.h"
#include "tally.h"

namespace {

// The features' coordinates and prior, checked; the vectors stay protected
// by these handles while the pointers point into them.
struct Coordinates {
  Rcpp::NumericMatrix z;
  Rcpp::IntegerVector d;
  Rcpp::NumericVector prior_var;
  int q;
  double prior_df;
  int rows;  // features
  int dim;   // rows of z: the largest d_i
  std::vector<double> zz;  // |z_i|^2 over its d_i coordinates
  // raw views of the above for the draw loop, which must not call into R
  const double* zv = nullptr;
  const int* dv = nullptr;
  const double* s0v = nullptr;
  i64 s0_step = 0;  // 0: one prior variance for all

  double s0sq(int i) const { return s0v[s0_step * i]; }
  const double* column(int i) const { return zv + static_cast<i64>(i) * dim; }
};

Coordinates read_coordinates(const char* routine, SEXP z_, SEXP d_, SEXP q_, SEXP prior_var_,
                             SEXP prior_df_) {
  Coordinates c;
  if (!Rf_isMatrix(z_) || !Rf_isReal(z_)) Rcpp::stop("%s: z must be a numeric matrix", routine);
  c.z = Rcpp::NumericMatrix(z_);
  c.dim = c.z.nrow();
  c.rows = c.z.ncol();
  if (!Rf_isInteger(d_)) Rcpp::stop("%s: d must be an integer vector", routine);
  c.d = Rcpp::IntegerVector(d_);
  if (!Rf_isInteger(q_) || Rf_xlength(q_) != 1) Rcpp::stop("%s: q must be a single integer", routine);
  c.q = INTEGER(q_)[0];
  if (!Rf_isReal(prior_df_) || Rf_xlength(prior_df_) != 1) {
    Rcpp::stop("%s: prior_df must be a single number", routine);
  }
  c.prior_df = REAL(prior_df_)[0];
  if (!Rf_isReal(prior_var_)) Rcpp::stop("%s: prior_var must be a numeric vector", routine);
  c.prior_var = Rcpp::NumericVector(prior_var_);
  if (c.q < 1) Rcpp::stop("%s: q must be at least 1", routine);  // NA is INT_MIN
  if (c.d.size() != c.rows) Rcpp::stop("%s: length(d) != ncol(z)", routine);
  if (c.prior_var.size() != 1 && c.prior_var.size() != c.rows) {
    Rcpp::stop("%s: prior_var must have length 1 or ncol(z)", routine);
  }
  if (!(c.prior_df >= 0.0)) Rcpp::stop("%s: prior_df must be >= 0 (Inf: the prior alone)", routine);
  for (R_xlen_t i = 0; i < c.prior_var.size(); ++i) {
    const double v = c.prior_var[i];
    if (!(std::isfinite(v) && (v > 0.0 || (v == 0.0 && c.prior_df == 0.0)))) {
      Rcpp::stop("%s: prior_var must be finite and > 0", routine);
    }
  }
  c.zv = c.z.begin();
  c.dv = c.d.begin();
  c.s0v = c.prior_var.begin();
  c.s0_step = c.prior_var.size() == 1 ? 0 : 1;
  c.zz = make_buffer<double>(c.rows);
  for (int i = 0; i < c.rows; ++i) {
    const int di = c.dv[i];
    if (di > c.dim) Rcpp::stop("%s: d must not exceed nrow(z)", routine);
    if (di <= c.q) Rcpp::stop("%s: each feature needs d > q (a residual coordinate)", routine);
    const double* zi = c.column(i);
    double s = 0.0;
    for (int j = 0; j < di; ++j) {
      if (!std::isfinite(zi[j])) Rcpp::stop("%s: z must be finite in its first d rows", routine);
      s += zi[j] * zi[j];
    }
    c.zz[i] = s;
  }
  return c;
}

// A feature's residual variance s2 and its moderated variance (returned)
// from |u|^2 of its tested coordinates.
inline double moderated(const Coordinates& c, int i, double uu, double& s2) {
  const double r = std::max(c.zz[i] - uu, 0.0);
  const double df = static_cast<double>(c.dv[i] - c.q);
  s2 = r / df;
  const double d0 = c.prior_df;
  if (d0 == 0.0) return s2;
  if (std::isinf(d0)) return c.s0sq(i);
  return (d0 * c.s0sq(i) + df * s2) / (d0 + df);
}

// The statistic of one feature from its tested coordinates u (observed or
// rotated), and its extremeness; `value` is the signed t or the F.
inline double statistic(const Coordinates& c, int i, const double* u, double& value) {
  const int q = c.q;
  double uu = 0.0;
  for (int a = 0; a < q; ++a) uu += u[a] * u[a];
  double s2;
  const double v = moderated(c, i, uu, s2);
  if (q == 1) {
    value = u[0] / std::sqrt(v);
    return std::fabs(value);
  }
  value = uu / (static_cast<double>(q) * v);
  return value;
}

// Every feature's observed statistic: its u is z[1:q] itself.
void observed(const Coordinates& c, double* value, double* e) {
  for (int i = 0; i < c.rows; ++i) e[i] = statistic(c, i, c.column(i), value[i]);
}

Rcpp::RObject element(const Rcpp::List& list, const char* name) {
  return list_element(list, "nt_tally", name);
}

class RotationReplicates : public Replicates {
 public:
  RotationReplicates(const Rcpp::List& model, const Rcpp::List& draw)
      : c_(read_coordinates("nt_tally", element(draw, "z"), element(draw, "d"), element(model, "q"),
                            element(model, "prior_var"), element(model, "prior_df"))),
        obs_value_(make_buffer<double>(c_.rows)),
        obs_e_(make_buffer<double>(c_.rows)) {
    if (model.containsElementNamed("statistic")) {
      const int s = Rcpp::as<int>(element(model, "statistic"));
      if (s != (c_.q == 1 ? kLmT : kLmF)) {
        Rcpp::stop("nt_tally: a rotation null's statistic must be 0 for q = 1, 1 for q > 1");
      }
    }
    observed(c_, obs_value_.data(), obs_e_.data());
    read_back(draw);
    joint_.reset(new JointTally(obs_e_.data(), c_.rows, read_order(draw), read_thresholds(draw),
                                read_at(draw)));
    if (draw.containsElementNamed("sets")) {
      if (c_.q != 1) Rcpp::stop("nt_tally: gene sets need one tested contrast (q = 1)");
      sets_.reset(new SetTally(obs_value_.data(), c_.rows, Rcpp::List(element(draw, "sets"))));
    }
    // The frames: one per distinct d_i, each q x d_i, row-major.
    dims_.assign(c_.d.begin(), c_.d.end());
    std::sort(dims_.begin(), dims_.end());
    dims_.erase(std::unique(dims_.begin(), dims_.end()), dims_.end());
    frame_at_.resize(dims_.size());
    i64 size = 0;
    for (std::size_t k = 0; k < dims_.size(); ++k) {
      frame_at_[k] = size;
      size += static_cast<i64>(c_.q) * dims_[k];
    }
    frames_ = make_buffer<double>(size);
    frame_of_ = make_buffer<i64>(c_.rows);
    for (int i = 0; i < c_.rows; ++i) {
      const std::size_t k = std::lower_bound(dims_.begin(), dims_.end(), c_.dv[i]) - dims_.begin();
      frame_of_[i] = frame_at_[k];
    }
    gauss_ = make_buffer<double>(static_cast<i64>(c_.q) * c_.dim);
    read_frames(draw);
    u_ = make_buffer<double>(c_.q);
    e_ = make_buffer<double>(c_.rows);
    value_ = make_buffer<double>(c_.rows);
  }

  int rows() const override { return c_.rows; }

  void prepare(int nsim) override {
    if (given_.size() > 0 && static_cast<i64>(nsim) * c_.q * c_.dim != given_.size()) {
      Rcpp::stop("nt_tally: frames must hold nsim frames of q x nrow(z)");
    }
    joint_->prepare(nsim);
  }

  void add_tallies(std::vector<Tally>& out, const double* obs, i64 nobs) const override {
    add_carried_tallies(out, obs, nobs, back_);
  }

  void draw(TallySink& sink, StopPoll& poll) override {
    const int q = c_.q;
    const int dim = c_.dim;
    if (given_.size() > 0) {
      // the caller's frames (a permutation's, already orthonormal), in turn
      const i64 size = static_cast<i64>(q) * dim;
      std::copy(given_.begin() + next_ * size, given_.begin() + (next_ + 1) * size, frames_.begin());
      ++next_;
    } else {
      double* g = gauss_.data();
      for (i64 a = 0; a < static_cast<i64>(q) * dim; ++a) g[a] = norm_rand();
      for (std::size_t k = 0; k < dims_.size(); ++k) orthonormalise(frames_.data() + frame_at_[k], dims_[k]);
    }
    poll(static_cast<i64>(q) * q * dim * static_cast<i64>(dims_.size()));
    const int* d = c_.dv;
    int i = 0;
    while (i < c_.rows) {
      const int di = d[i];
      const double* f = frames_.data() + frame_of_[i];
      // One tested coordinate: four features of one d_i at a time, so that
      // their sums (each still in index order) overlap.
      if (q == 1 && i + 4 <= c_.rows && d[i + 1] == di && d[i + 2] == di && d[i + 3] == di) {
        const double* z0 = c_.column(i);
        const double* z1 = z0 + dim;
        const double* z2 = z1 + dim;
        const double* z3 = z2 + dim;
        double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
        for (int j = 0; j < di; ++j) {
          s0 += f[j] * z0[j];
          s1 += f[j] * z1[j];
          s2 += f[j] * z2[j];
          s3 += f[j] * z3[j];
        }
        const double u4[4] = {s0, s1, s2, s3};
        for (int k = 0; k < 4; ++k) offer(i + k, u4 + k);
        poll(4 * static_cast<i64>(di));
        i += 4;
        continue;
      }
      const double* zi = c_.column(i);
      for (int a = 0; a < q; ++a) {
        const double* fa = f + static_cast<i64>(a) * di;
        double s = 0.0;
        for (int j = 0; j < di; ++j) s += fa[j] * zi[j];
        u_[a] = s;
      }
      offer(i, u_.data());
      poll(static_cast<i64>(q) * di);
      ++i;
    }
    // tallied after all are computed: the divisions of one loop overlap
    // instead of waiting behind the tally's branches
    for (int k = 0; k < c_.rows; ++k) sink.add(e_[k], value_[k], tally_of_[k]);
    poll(c_.rows);
    joint_->replicate(e_.data());
    if (sets_) {
      sets_->replicate(value_.data());
      poll(sets_->work());
    }
  }

  double to_reference(int k, double x) const override {
    return carry_df(x, c_.q > 1, static_cast<double>(c_.q), tally_df_[k], ref_df_);
  }

  void check() const override {
    if (bad_) Rcpp::stop("nt_tally: norm_rand() gave a frame without full rank or not finite");
  }

  void joint(std::vector<named_vector>& out) const override {
    joint_->append(out);
    if (sets_) sets_->append(out);
  }

 private:
  // Feature i's statistic from its rotated coordinates u, into the
  // replicate's values.
  inline void offer(int i, const double* u) { e_[i] = statistic(c_, i, u, value_[i]); }

  // Modified Gram-Schmidt on the rows of the leading q x k block of the
  // normal draws, into frame (q x k, row-major): row a less its
  // projections on the rows before it, one after the other, then divided
  // by its norm. Sums run in index order.
  void orthonormalise(double* frame, int k) {
    const int q = c_.q;
    for (int a = 0; a < q; ++a) {
      double* fa = frame + static_cast<i64>(a) * k;
      const double* ga = gauss_.data() + static_cast<i64>(a) * c_.dim;
      for (int j = 0; j < k; ++j) fa[j] = ga[j];
      for (int b = 0; b < a; ++b) {
        const double* fb = frame + static_cast<i64>(b) * k;
        double s = 0.0;
        for (int j = 0; j < k; ++j) s += fb[j] * fa[j];
        for (int j = 0; j < k; ++j) fa[j] -= s * fb[j];
      }
      double nn = 0.0;
      for (int j = 0; j < k; ++j) nn += fa[j] * fa[j];
      const double norm = std::sqrt(nn);
      if (!(norm > 0.0 && std::isfinite(norm))) bad_ = true;
      for (int j = 0; j < k; ++j) fa[j] /= norm;
    }
  }

  // Frames given by the caller instead of drawn (draw$frames: nsim frames of
  // q x d, each row-major), for nulls whose replicates are not rotations
  // drawn here, such as residual permutations; every feature then has d_i = d.
  void read_frames(const Rcpp::List& draw) {
    if (!draw.containsElementNamed("frames")) return;
    given_ = Rcpp::NumericVector(element(draw, "frames"));
    if (dims_.size() != 1 || dims_[0] != c_.dim) {
      Rcpp::stop("nt_tally: frames need every feature with d = nrow(z)");
    }
    for (R_xlen_t k = 0; k < given_.size(); ++k) {
      if (!std::isfinite(given_[k])) Rcpp::stop("nt_tally: frames must be finite");
    }
  }

  std::vector<int> read_order(const Rcpp::List& draw) const {
    std::vector<int> order;
    if (!draw.containsElementNamed("order")) return order;
    Rcpp::RObject o = element(draw, "order");
    if (!Rf_isInteger(o)) Rcpp::stop("nt_tally: order must be an integer vector");
    Rcpp::IntegerVector ov(o);
    if (ov.size() > c_.rows) Rcpp::stop("nt_tally: order is longer than the features");
    std::vector<char> seen(static_cast<std::size_t>(c_.rows), 0);
    order.reserve(ov.size());
    for (R_xlen_t j = 0; j < ov.size(); ++j) {
      const int i = ov[j] - 1;
      if (ov[j] < 1 || i >= c_.rows || seen[i]) {
        Rcpp::stop("nt_tally: order must hold distinct features, 1 to ncol(z)");
      }
      seen[i] = 1;
      if (std::isnan(obs_e_[i]) || (j > 0 && obs_e_[i] > obs_e_[order.back()])) {
        Rcpp::stop("nt_tally: order must list features with statistics by decreasing extremeness");
      }
      order.push_back(i);
    }
    return order;
  }

  // draw$at: one extremeness whose reach each replicate counts (NaN: none).
  double read_at(const Rcpp::List& draw) const {
    if (!draw.containsElementNamed("at")) return R_NaN;
    Rcpp::RObject a = element(draw, "at");
    if (!Rf_isReal(a) || Rf_xlength(a) != 1 || std::isnan(REAL(a)[0])) {
      Rcpp::stop("nt_tally: at must be a single number");
    }
    return REAL(a)[0];
  }

  std::vector<double> read_thresholds(const Rcpp::List& draw) const {
    std::vector<double> out;
    if (!draw.containsElementNamed("thresholds")) return out;
    Rcpp::RObject t = element(draw, "thresholds");
    if (!Rf_isReal(t)) Rcpp::stop("nt_tally: thresholds must be a numeric vector");
    Rcpp::NumericVector tv(t);
    if (tv.size() >= 4294967295LL) Rcpp::stop("nt_tally: thresholds must be shorter than 2^32 - 1");
    for (R_xlen_t k = 0; k < tv.size(); ++k) {
      if (std::isnan(tv[k]) || (k > 0 && tv[k] > tv[k - 1])) {
        Rcpp::stop("nt_tally: thresholds must be decreasing, without NaN");
      }
    }
    out.assign(tv.begin(), tv.end());
    return out;
  }

  // Features on other total df than ref_df (d0 + d_i - q) are tallied
  // against the observed values carried back to theirs, as the linear
  // model's are; without back_df every feature joins tally 0.
  void read_back(const Rcpp::List& draw) {
    tally_of_.assign(c_.rows, 0);
    tally_df_.assign(1, 0.0);
    if (!draw.containsElementNamed("back_df")) return;
    Rcpp::NumericVector back_df(element(draw, "back_df"));
    Rcpp::List back(element(draw, "back"));
    ref_df_ = Rcpp::as<double>(element(draw, "ref_df"));
    if (!(ref_df_ > 0.0)) Rcpp::stop("nt_tally: ref_df must be > 0");
    if (back.size() != back_df.size()) {
      Rcpp::stop("nt_tally: back and back_df must have the same length");
    }
    for (int i = 0; i < c_.rows; ++i) {
      const double total = c_.prior_df + static_cast<double>(c_.dv[i] - c_.q);
      if (std::isinf(total) || total == ref_df_) continue;
      const i64 at = std::find(back_df.begin(), back_df.end(), total) - back_df.begin();
      if (at == back_df.size()) {
        Rcpp::stop("nt_tally: no observed values carried back to a feature's residual df");
      }
      tally_of_[i] = static_cast<int>(at) + 1;
    }
    tally_df_[0] = ref_df_;
    for (R_xlen_t k = 0; k < back_df.size(); ++k) tally_df_.push_back(back_df[k]);
    for (R_xlen_t k = 0; k < back.size(); ++k) back_.push_back(Rcpp::NumericVector(back[k]));
  }

  Coordinates c_;
  std::vector<double> obs_value_, obs_e_;
  std::unique_ptr<JointTally> joint_;
  std::unique_ptr<SetTally> sets_;  // with gene sets only
  std::vector<int> dims_;
  std::vector<i64> frame_at_, frame_of_;
  std::vector<double> frames_, gauss_, u_, e_, value_;
  Rcpp::NumericVector given_;
  i64 next_ = 0;
  std::vector<int> tally_of_;
  std::vector<double> tally_df_;
  double ref_df_ = 0.0;
  std::vector<Rcpp::NumericVector> back_;
  bool bad_ = false;
};

}  // namespace

std::unique_ptr<Replicates> rotation_replicates(const Rcpp::List& model, const Rcpp::List& draw) {
  return std::unique_ptr<Replicates>(new RotationReplicates(model, draw));
}

extern "C" SEXP nt_rotation_stats(SEXP z_, SEXP d_, SEXP q_, SEXP prior_var_, SEXP prior_df_) {
  BEGIN_RCPP
  const Coordinates c = read_coordinates("nt_rotation_stats", z_, d_, q_, prior_var_, prior_df_);
  Rcpp::NumericVector value = new_zero_numeric(c.rows);
  Rcpp::NumericVector e = new_zero_numeric(c.rows);
  Rcpp::NumericVector s2 = new_zero_numeric(c.rows);
  Rcpp::NumericVector post = new_zero_numeric(c.rows);
  Rcpp::NumericVector df = new_zero_numeric(c.rows);
  observed(c, value.begin(), e.begin());
  for (int i = 0; i < c.rows; ++i) {
    const double* u = c.column(i);
    double uu = 0.0;
    for (int a = 0; a < c.q; ++a) uu += u[a] * u[a];
    post[i] = moderated(c, i, uu, s2[i]);
    df[i] = static_cast<double>(c.dv[i] - c.q);
  }
  return named_list({named_vector("statistic", value), named_vector("extremeness", e),
                     named_vector("s2", s2), named_vector("s2_post", post), named_vector("df", df)});
  END_RCPP
}

#include "numeric.h"

#include "two_group.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "host.h"
#include "sampler.h"

namespace {

// n1 + n2 - 2 as the divisor of the pooled variance. The sum is formed in
// 32 bits, wrapping instead of overflowing.
double pooled_df(int n1, int n2) {
  std::uint32_t sum = static_cast<std::uint32_t>(n1) + static_cast<std::uint32_t>(n2);
  return static_cast<double>(static_cast<std::int32_t>(sum)) - 2.0;
}

// Gathers a group from the pool by 1-based indices (already range-checked),
// then takes its moments.
void group_moments(const double* pool, const int* idx, int rows, int n,
                   const double* scale, double* gather_block, double* mean,
                   double* pooled_ss, double* own) {
  if (rows <= 0) return;
  for (int s = 0; s < n; ++s) {
    const i64 o = static_cast<i64>(s) * rows;
    for (int j = 0; j < rows; ++j) {
      gather_block[o + j] = pool[idx[o + j] - 1] * scale[j];
    }
  }
  block_moments(gather_block, rows, n, mean, pooled_ss, own);
}

// Draws one synthetic group with replacement: sample by sample, feature by
// feature, one index per cell. A group without cells draws nothing.
void draw_group(IndexSampler& sampler, const double* pool, const double* scale,
                int rows, int n, double* block) {
  if (n <= 0 || rows <= 0) return;
  draw_scaled(sampler, pool, scale, rows, static_cast<i64>(n) * rows, block);
}

// The arguments that the three simulations share, converted in the order
// pool, scale, rows, n1, n2 (the order of the members), and their checks.
struct SimArgs {
  Rcpp::NumericVector pool;
  Rcpp::NumericVector scale;
  const int rows;
  const int n1;
  const int n2;

  SimArgs(SEXP pool_, SEXP scale_, SEXP rows_, SEXP n1_, SEXP n2_)
      : pool(pool_),
        scale(scale_),
        rows(Rcpp::as<int>(rows_)),
        n1(Rcpp::as<int>(n1_)),
        n2(Rcpp::as<int>(n2_)) {}

  i64 npool() const { return pool.size(); }

  void check(const char* routine) const {
    if (npool() < 1) Rcpp::stop("%s: empty residual pool", routine);
    if (static_cast<i64>(scale.size()) != rows) {
      Rcpp::stop("%s: scale length != rows", routine);
    }
  }

  // The sampler of draws with replacement from the pool, after check() and
  // the check of the pool's range for the sampler's mode.
  IndexSampler sampler(const char* routine, const SamplerMode& mode) const {
    check(routine);
    const std::string message =
        std::string(routine) + ": residual pool too long for the lattice sampler";
    check_lattice_range(npool(), mode.use_lattice, mode.cmrg_grid, message.c_str());
    return IndexSampler(static_cast<double>(npool()), mode.use_lattice, mode.cmrg_grid);
  }
};

// One replicate of residual draws: each group drawn with replacement from
// the pool and taken into its moments before the next one is drawn into
// the same block.
void draw_groups(IndexSampler& sampler, const SimArgs& a, TwoGroupWorkspace& ws, bool own) {
  draw_group(sampler, a.pool.begin(), a.scale.begin(), a.rows, a.n1, ws.block.data());
  ws.moments(1, a.rows, a.n1, own);
  draw_group(sampler, a.pool.begin(), a.scale.begin(), a.rows, a.n2, ws.block.data());
  ws.moments(2, a.rows, a.n2, own);
}

}  // namespace

// Means of one group's sample-major block and its squared deviations. Every
// sum runs in sample order, so results do not depend on the loop structure.
void block_moments(const double* block, int rows, int n, double* mean,
                   double* pooled_ss, double* own, StopPoll* poll) {
  // No features: nothing to do, however many (empty) samples there are.
  if (rows <= 0) return;
  std::fill(mean, mean + rows, 0.0);
  for (int s = 0; s < n; ++s) {
    const double* x = block + static_cast<i64>(s) * rows;
    for (int j = 0; j < rows; ++j) mean[j] += x[j];
    if (poll != nullptr) (*poll)(rows);
  }
  const double dn = static_cast<double>(n);
  for (int j = 0; j < rows; ++j) mean[j] = mean[j] / dn;
  if (own != nullptr) std::fill(own, own + rows, 0.0);
  if (n <= 0) return;
  for (int s = 0; s < n; ++s) {
    const double* x = block + static_cast<i64>(s) * rows;
    if (own != nullptr && pooled_ss != nullptr) {
      for (int j = 0; j < rows; ++j) {
        const double e = x[j] - mean[j];
        const double q = e * e;
        pooled_ss[j] += q;
        own[j] += q;
      }
    } else if (own != nullptr) {
      for (int j = 0; j < rows; ++j) {
        const double e = x[j] - mean[j];
        own[j] += e * e;
      }
    } else if (pooled_ss != nullptr) {
      for (int j = 0; j < rows; ++j) {
        const double e = x[j] - mean[j];
        pooled_ss[j] += e * e;
      }
    }
    if (poll != nullptr) (*poll)(rows);
  }
}

// sp = sqrt(pooled_ss / (n1 + n2 - 2)) for one block of `rows` features.
void pooled_sd(const double* pooled_ss, int n1, int n2, int rows, double* sp) {
  const double d = pooled_df(n1, n2);
  for (int j = 0; j < rows; ++j) sp[j] = pooled_ss[j] / d;
  host_sqrt(sp, rows);
}

void welch_t(const double* mean1, const double* mean2, const double* ss1,
             const double* ss2, int n1, int n2, int rows, double* se,
             double* t) {
  if (rows <= 0) return;
  const double a = static_cast<double>(n1);
  const double b = static_cast<double>(n2);
  for (int j = 0; j < rows; ++j) se[j] = welch_se2(ss1[j], ss2[j], a, b);
  host_sqrt(se, rows);
  for (int j = 0; j < rows; ++j) t[j] = welch_ratio(mean1[j] - mean2[j], se[j]);
}

extern "C" SEXP ct_stats_idx(SEXP pool_, SEXP idx1_, SEXP idx2_, SEXP rows_,
                             SEXP n1_, SEXP n2_, SEXP scale_, SEXP want_t_) {
  BEGIN_RCPP
  Rcpp::NumericVector pool(pool_);
  Rcpp::NumericVector scale(scale_);
  Rcpp::IntegerVector idx1(idx1_);
  Rcpp::IntegerVector idx2(idx2_);
  const int rows = Rcpp::as<int>(rows_);
  const int n1 = Rcpp::as<int>(n1_);
  const int n2 = Rcpp::as<int>(n2_);
  const int want_t = Rcpp::as<int>(want_t_);

  if (static_cast<i64>(idx1.size()) != static_cast<i64>(rows) * n1 ||
      static_cast<i64>(idx2.size()) != static_cast<i64>(rows) * n2 ||
      static_cast<i64>(scale.size()) != rows) {
    Rcpp::stop("ct_stats_idx: dimension mismatch");
  }
  const i64 npool = pool.size();
  const int* groups[2] = {idx1.begin(), idx2.begin()};
  const i64 lengths[2] = {idx1.size(), idx2.size()};
  for (int g = 0; g < 2; ++g) {
    for (i64 i = 0; i < lengths[g]; ++i) {
      const int v = groups[g][i];  // NA is INT_MIN and fails the lower bound
      if (v < 1 || v > npool) Rcpp::stop("ct_stats_idx: index out of range");
    }
  }

  // rows >= 1 implies n1, n2 >= 0 here; rows == 0 makes every block empty.
  TwoGroupWorkspace ws(rows, n1, n2);
  const bool own = want_t != 0;
  group_moments(pool.begin(), idx1.begin(), rows, n1, scale.begin(), ws.block.data(),
                ws.mean1.data(), ws.pooled_ss.data(), own ? ws.ss1.data() : nullptr);
  group_moments(pool.begin(), idx2.begin(), rows, n2, scale.begin(), ws.block.data(),
                ws.mean2.data(), ws.pooled_ss.data(), own ? ws.ss2.data() : nullptr);

  Rcpp::NumericVector sp = new_zero_numeric(rows);
  pooled_sd(ws.pooled_ss.data(), n1, n2, rows, sp.begin());
  if (!own) return sp;

  Rcpp::NumericVector t = new_zero_numeric(rows);
  std::vector<double> se = make_buffer<double>(rows);
  ws.welch(n1, n2, rows, se.data(), t.begin());
  return named_pair(named_vector("t", t), named_vector("sp", sp));
  END_RCPP
}

extern "C" SEXP ct_sim_blocks(SEXP pool_, SEXP rows_, SEXP n1_, SEXP n2_,
                              SEXP scale_, SEXP nsim_, SEXP use_lattice_,
                              SEXP cmrg_grid_) {
  BEGIN_RCPP
  const SimArgs a(pool_, scale_, rows_, n1_, n2_);
  const int nsim = Rcpp::as<int>(nsim_);
  const SamplerMode mode(use_lattice_, cmrg_grid_);
  IndexSampler sampler = a.sampler("ct_sim_blocks", mode);

  const int rows = a.rows;
  Rcpp::NumericVector out = new_zero_numeric(static_cast<i64>(nsim) * rows);
  TwoGroupWorkspace ws(rows, a.n1, a.n2);
  {
    Rcpp::RNGScope scope;
    // Replicates without features draw nothing and store nothing.
    for (int b = 0; rows > 0 && b < nsim; ++b) {
      std::fill(ws.pooled_ss.begin(), ws.pooled_ss.end(), 0.0);
      draw_groups(sampler, a, ws, false);
      pooled_sd(ws.pooled_ss.data(), a.n1, a.n2, rows,
                out.begin() + static_cast<i64>(b) * rows);
    }
  }
  check_draws(sampler, kOffGridMessage,
              "ct_sim_blocks: R_unif_index() returned an index outside the pool");
  return out;
  END_RCPP
}

extern "C" SEXP ct_sim_final(SEXP pool_, SEXP rows_, SEXP n1_, SEXP n2_,
                             SEXP scale_, SEXP use_lattice_, SEXP cmrg_grid_) {
  BEGIN_RCPP
  const SimArgs a(pool_, scale_, rows_, n1_, n2_);
  const SamplerMode mode(use_lattice_, cmrg_grid_);
  IndexSampler sampler = a.sampler("ct_sim_final", mode);
  TwoGroupWorkspace ws(a.rows, a.n1, a.n2);
  {
    Rcpp::RNGScope scope;
    draw_groups(sampler, a, ws, true);
  }
  check_draws(sampler, kOffGridMessage,
              "ct_sim_final: R_unif_index() returned an index outside the pool");

  Rcpp::NumericVector t = new_zero_numeric(a.rows);
  Rcpp::NumericVector sp = new_zero_numeric(a.rows);
  pooled_sd(ws.pooled_ss.data(), a.n1, a.n2, a.rows, sp.begin());
  std::vector<double> se = make_buffer<double>(a.rows);
  ws.welch(a.n1, a.n2, a.rows, se.data(), t.begin());
  return named_pair(named_vector("t", t), named_vector("sp", sp));
  END_RCPP
}

void TwoGroupWorkspace::moments(int group, int rows, int n, bool own) {
  double* mean = group == 1 ? mean1.data() : mean2.data();
  double* ss = own ? (group == 1 ? ss1.data() : ss2.data()) : nullptr;
  block_moments(block.data(), rows, n, mean, pooled_ss.data(), ss);
}

void TwoGroupWorkspace::welch(int n1, int n2, int rows, double* se, double* t) const {
  welch_t(mean1.data(), mean2.data(), ss1.data(), ss2.data(), n1, n2, rows, se, t);
}

TwoGroupBlocks::TwoGroupBlocks(const double* pool, i64 npool, const double* scale, int rows,
                               int n1, int n2, bool want_t, bool draws)
    : pool_(pool),
      npool_(npool),
      scale_(scale),
      rows_(rows),
      n1_(n1),
      n2_(n2),
      q1_(static_cast<i64>(n1) * rows),
      q2_(static_cast<i64>(n2) * rows),
      want_t_(want_t),
      ws_(rows, n1, n2),
      se_(make_buffer<double>(want_t ? rows : 0)),
      perm_(make_buffer<int>(draws && (npool >= q1_ || npool >= q2_) ? npool : 0)),
      with_replacement_(static_cast<double>(npool), 0, 0),
      bad_(false) {}

// One block of q cells for a group. With a pool at least as long as the
// block, the cells are the first q positions of a random permutation of
// the pool, and the draw takes all N rounds, so that a block is the head
// of a full permutation. Otherwise the cells are drawn with replacement,
// which is the sample.int mode of an IndexSampler over the pool.
void TwoGroupBlocks::draw_block(i64 q, StopPoll* poll) {
  if (npool_ >= q) {
    shuffle_scaled(perm_.data(), npool_, q, pool_, scale_, rows_, ws_.block.data(), bad_, poll);
  } else {
    draw_scaled(with_replacement_, pool_, scale_, rows_, q, ws_.block.data(), poll);
  }
}

void TwoGroupBlocks::next(double* sp, double* t, StopPoll* poll) {
  std::fill(ws_.pooled_ss.begin(), ws_.pooled_ss.end(), 0.0);
  draw_block(q1_, poll);
  ws_.moments(1, rows_, n1_, true);
  if (poll != nullptr) (*poll)(q1_);
  draw_block(q2_, poll);
  ws_.moments(2, rows_, n2_, true);
  if (poll != nullptr) (*poll)(q2_);
  pooled_sd(ws_.pooled_ss.data(), n1_, n2_, rows_, sp);
  if (want_t_) ws_.welch(n1_, n2_, rows_, se_.data(), t);
}

extern "C" SEXP ct_block_sim(SEXP pool_, SEXP rows_, SEXP n1_, SEXP n2_,
                             SEXP scale_, SEXP nsim_, SEXP want_t_) {
  BEGIN_RCPP
  const SimArgs a(pool_, scale_, rows_, n1_, n2_);
  const int nsim = Rcpp::as<int>(nsim_);
  const int want_t = Rcpp::as<int>(want_t_);
  a.check("ct_block_sim");

  const int rows = a.rows;
  const int n1 = a.n1;
  const int n2 = a.n2;
  const i64 npool = a.npool();
  // One negative size would make a block of negative length; both negative
  // is refused below by the block allocation.
  if (rows >= 1 && (n1 < 0) != (n2 < 0)) {
    Rcpp::stop("ct_block_sim: group sizes must not be negative");
  }
  const i64 q1 = static_cast<i64>(n1) * rows;
  const i64 q2 = static_cast<i64>(n2) * rows;
  const bool permutes = nsim >= 1 && (npool >= q1 || npool >= q2);
  if (permutes && npool > 2147483647) {
    Rcpp::stop("ct_block_sim: a pool drawn without replacement holds at most 2147483647 values");
  }

  const i64 len = static_cast<i64>(nsim) * rows;
  Rcpp::NumericVector sp = new_zero_numeric(len);
  Rcpp::NumericVector t = new_zero_numeric(want_t != 0 ? len : 0);
  // This routine has no lattice mode: every draw is R_unif_index().
  TwoGroupBlocks blocks(a.pool.begin(), npool, a.scale.begin(), rows, n1, n2, want_t != 0,
                        nsim >= 1);
  {
    Rcpp::RNGScope scope;
    for (int b = 0; b < nsim; ++b) {
      const i64 o = static_cast<i64>(b) * rows;
      blocks.next(sp.begin() + o, want_t != 0 ? t.begin() + o : nullptr);
    }
  }
  if (blocks.bad()) {
    Rcpp::stop("ct_block_sim: R_unif_index() returned an index outside its range");
  }
  if (want_t == 0) return sp;
  return named_pair(named_vector("t", t), named_vector("sp", sp));
  END_RCPP
}

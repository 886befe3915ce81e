/*
 * Runs one null simulation for R: nt_tally checks its arguments, replicates_of picks the source of
 * replicates, and tally_replicates gets that source together with the tallies it set up. The two
 * sources defined here are thin adapters. Their constructors check the R lists and build a
 * generator, draw() has it fill per-feature buffers and hands each statistic to the sink, and
 * check() turns the generator's bad flag into an error. The generators are given bare pointers
 * into R vectors, so each source holds those vectors as members.
 */
#include "numeric.h"

#include "nulls.h"

#include <climits>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "anova.h"
#include "classes.h"
#include "host.h"
#include "lm.h"
#include "rotation.h"
#include "tally.h"
#include "two_group.h"

namespace {

Rcpp::RObject element(const Rcpp::List& list, const char* name) {
  return list_element(list, "nt_tally", name);
}

int statistic_of(const Rcpp::List& model) {
  return Rcpp::as<int>(element(model, "statistic"));
}

// The block null of the classical Welch t: ct_block_sim's replicates,
// each feature's t tallied by its size.
class BlockReplicates : public Replicates {
 public:
  BlockReplicates(const Rcpp::List& model, const Rcpp::List& draw)
      : pool_(element(draw, "pool")), scale_(element(draw, "scale")) {
    if (statistic_of(model) != kClassT) Rcpp::stop("nt_tally: a block null's statistic must be 2");
    // An NA size or row count is INT_MIN as an int, so the lower bounds below refuse missing
    // values too.
    Rcpp::IntegerVector sizes(element(model, "sizes"));
    rows_ = Rcpp::as<int>(element(draw, "rows"));
    if (sizes.size() != 2 || sizes[0] < 1 || sizes[1] < 1) {
      Rcpp::stop("nt_tally: a block null needs two group sizes of at least 1");
    }
    if (rows_ < 0) Rcpp::stop("nt_tally: rows must not be negative");
    if (pool_.size() < 1 || pool_.size() > INT_MAX) {
      Rcpp::stop("nt_tally: a block null's pool must hold 1 to 2147483647 values");
    }
    if (scale_.size() != rows_) Rcpp::stop("nt_tally: length(scale) != rows");
    sp_ = make_buffer<double>(rows_);
    t_ = make_buffer<double>(rows_);
    blocks_.reset(new TwoGroupBlocks(pool_.begin(), pool_.size(), scale_.begin(), rows_, sizes[0],
                                     sizes[1], true, true));
  }

  int rows() const override { return rows_; }

  void draw(TallySink& sink, StopPoll& poll) override {
    blocks_->next(sp_.data(), t_.data(), &poll);
    // The size |t| goes first and the signed t second; the F statistics below, which have no sign
    // to drop, pass the same value twice.
    for (int j = 0; j < rows_; ++j) sink.add(std::fabs(t_[j]), t_[j], 0);
  }

  // draw() does not test bad() itself, so an index out of range becomes an error only once check()
  // is called.
  void check() const override {
    if (blocks_->bad()) Rcpp::stop("nt_tally: R_unif_index() returned an index outside its range");
  }

 private:
  // Members are destroyed in reverse order, so blocks_ goes before the vectors whose memory it was
  // pointed at; keep it declared last.
  Rcpp::NumericVector pool_, scale_;
  int rows_;
  std::vector<double> sp_, t_;
  std::unique_ptr<TwoGroupBlocks> blocks_;
};

// The permutation null of the one-way F: cf_sim_perm's replicates. With
// the moderated F, limma's: a replicate's mean square between classes
// (F rmse^2) over its moderated pooled variance, (d0 s0^2 + df rmse^2) /
// (d0 + df), or s0^2 with d0 infinite; s0^2 per feature.
class PermutationReplicates : public Replicates {
 public:
  PermutationReplicates(const Rcpp::List& model, const Rcpp::List& draw)
      : z_(element(draw, "z")), scale_(element(draw, "scale")), sizes_(element(model, "sizes")) {
    statistic_ = statistic_of(model);
    if (statistic_ != kAnovaF && statistic_ != kModeratedF) {
      Rcpp::stop("nt_tally: a permutation null's statistic must be 3 or 4");
    }
    const int rows = z_.nrow();
    const int ncols = z_.ncol();
    if (scale_.size() != rows) Rcpp::stop("nt_tally: length(scale) != rows");
    // Summed in 64 bits: two classes of 2000000000 would overflow an int before the comparison
    // with ncols could refuse them.
    i64 total = 0;
    for (R_xlen_t c = 0; c < sizes_.size(); ++c) {
      if (sizes_[c] < 1) Rcpp::stop("nt_tally: class sizes must be at least 1");
      total += sizes_[c];
    }
    if (sizes_.size() < 2 || total != ncols) {
      Rcpp::stop("nt_tally: class sizes must describe two or more classes of the columns");
    }
    // Only the moderated F reads these entries, so a model for the plain F may omit them.
    if (statistic_ == kModeratedF) {
      df_ = Rcpp::as<double>(element(model, "df"));
      prior_df_ = Rcpp::as<double>(element(model, "prior_df"));
      prior_var_ = element(model, "prior_var");
      // Written as negated comparisons so that NaN fails as well. An infinite prior_df passes and
      // is handled in draw().
      if (!(df_ > 0.0) || !(prior_df_ >= 0.0)) {
        Rcpp::stop("nt_tally: df must be > 0 and prior_df >= 0");
      }
      if (prior_var_.size() != rows) Rcpp::stop("nt_tally: length(prior_var) != rows");
    }
    f_ = make_buffer<double>(rows);
    rmse_ = make_buffer<double>(rows);
    std::vector<int> labels;
    // class_labels fills labels here, before the call below moves them into the generator; labels
    // must not be read after that.
    const i64 largest = class_labels(sizes_, ncols, rows, labels);
    perms_.reset(new ClassPermutations(z_.begin(), rows, ncols, sizes_.begin(),
                                       static_cast<int>(sizes_.size()), scale_.begin(),
                                       std::move(labels), largest));
  }

  int rows() const override { return z_.nrow(); }

  void draw(TallySink& sink, StopPoll& poll) override {
    perms_->next(f_.data(), rmse_.data(), &poll);
    const int rows = z_.nrow();
    for (int j = 0; j < rows; ++j) {
      double v = f_[j];
      if (statistic_ == kModeratedF) {
        const double ms = rmse_[j] * rmse_[j];
        // With d0 infinite the general formula would be Inf / Inf, which is NaN, so its limit s0^2
        // is used directly. For F = 3, rmse = 2, df = 6, d0 = 4 and s0^2 = 1, ms is 4, mv is (4 +
        // 24) / 10 = 2.8 and the result 12 / 2.8, about 4.29; with d0 infinite it is 12.
        const double mv = std::isinf(prior_df_) ? prior_var_[j]
                                                : (prior_df_ * prior_var_[j] + ms * df_) / (prior_df_ + df_);
        v = v * ms / mv;
      }
      sink.add(v, v, 0);
    }
  }

  void check() const override {
    if (perms_->bad()) Rcpp::stop("nt_tally: R_unif_index() returned an index outside its range");
  }

 private:
  Rcpp::NumericMatrix z_;
  Rcpp::NumericVector scale_;
  Rcpp::IntegerVector sizes_;
  int statistic_;
  double df_ = 0.0, prior_df_ = 0.0;
  Rcpp::NumericVector prior_var_;
  std::vector<double> f_, rmse_;
  std::unique_ptr<ClassPermutations> perms_;
};

// The caller owns the source returned. The two sampler settings reach only the "pools" and
// "classes" kinds; the others ignore them.
std::unique_ptr<Replicates> replicates_of(const Rcpp::List& model, const Rcpp::List& draw,
                                          int use_lattice, int cmrg_grid) {
  const std::string kind = Rcpp::as<std::string>(element(draw, "null"));
  if (kind == "pools") return lm_replicates(model, draw, use_lattice, cmrg_grid);
  if (kind == "classes") return class_replicates(model, draw, use_lattice, cmrg_grid);
  if (kind == "blocks") return std::unique_ptr<Replicates>(new BlockReplicates(model, draw));
  if (kind == "permutations") {
    return std::unique_ptr<Replicates>(new PermutationReplicates(model, draw));
  }
  if (kind == "rotation") return rotation_replicates(model, draw);
  Rcpp::stop(
      "nt_tally: null must be \"pools\", \"classes\", \"blocks\", \"permutations\" or "
      "\"rotation\"");
}

}  // namespace

extern "C" SEXP nt_statistic_code(SEXP name_) {
  BEGIN_RCPP
  const std::string name = Rcpp::as<std::string>(name_);
  const std::pair<const char*, int> codes[] = {{"lm_t", kLmT}, {"lm_f", kLmF},
                                               {"class_t", kClassT}, {"anova_f", kAnovaF},
                                               {"moderated_f", kModeratedF}};
  // The match is exact and case-sensitive; a name not in the table falls through to the error.
  for (const auto& c : codes) {
    if (name == c.first) return Rcpp::IntegerVector::create(c.second);
  }
  Rcpp::stop("nt_statistic_code: no statistic \"%s\"", name);
  END_RCPP
}

extern "C" SEXP nt_tally(SEXP model_, SEXP draw_, SEXP obs_, SEXP nsim_, SEXP keep_,
                         SEXP use_lattice_, SEXP cmrg_grid_) {
  BEGIN_RCPP
  return raise_stops([&]() -> SEXP {
  Rcpp::List model(model_);
  Rcpp::List draw(draw_);
  Rcpp::NumericVector obs(obs_);
  const int nsim = Rcpp::as<int>(nsim_);
  const int keep = Rcpp::as<int>(keep_);
  const SamplerMode mode(use_lattice_, cmrg_grid_);
  // Integer NA is INT_MIN and fails these bounds.
  if (nsim < 0 || keep < 0) Rcpp::stop("nt_tally: nsim and keep must not be negative");
  std::unique_ptr<Replicates> source = replicates_of(model, draw, mode.use_lattice, mode.cmrg_grid);
  const i64 nobs = obs.size();
  // Keeps the nobs + 1 passed on below within 4294967295, the largest unsigned 32-bit value.
  if (nobs >= 4294967295LL) Rcpp::stop("nt_tally: obs must be shorter than 2^32 - 1");
  const double* ob = obs.begin();
  for (i64 i = 0; i < nobs; ++i) {
    // NaN needs its own test because every comparison with it is false. Ties and infinities are
    // accepted: 1, 2, 2, Inf passes and 2, 1 does not. An empty obs passes too.
    if (std::isnan(ob[i]) || (i > 0 && ob[i] < ob[i - 1])) {
      Rcpp::stop("nt_tally: obs must be sorted increasingly, without NaN");
    }
  }
  // An absent top counts as 0; an NA one is INT_MIN and is refused.
  int top = 0;
  if (draw.containsElementNamed("top")) top = Rcpp::as<int>(element(draw, "top"));
  if (top < 0) Rcpp::stop("nt_tally: top must not be negative");
  std::vector<Tally> tallies;
  // The source decides which tallies are needed, so it must fill the vector before the run starts.
  // Sorted observed values cut the line into one more interval than there are values, 3 of them
  // into 4, hence nobs + 1 below.
  source->add_tallies(tallies, ob, nobs);
  return tally_replicates(*source, tallies, nobs + 1, nsim, keep, top);
  });
  END_RCPP
}

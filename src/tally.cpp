#include "numeric.h"

#include "tally.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "host.h"
#include "sampler.h"

namespace {

// ---- result list ---------------------------------------------------------------

struct ListJob {
  SEXPTYPE type;
  R_xlen_t count;
};

SEXP alloc_in_r(void* data) {
  ListJob* job = static_cast<ListJob*>(data);
  return Rf_allocVector(job->type, job->count);
}

// Allocation whose R error unwinds through the C++ frames instead of
// jumping over their destructors.
SEXP alloc_vector(SEXPTYPE type, R_xlen_t count) {
  ListJob job = {type, count};
  return Rcpp::unwindProtect(&alloc_in_r, &job);
}

Rcpp::List named_triple(const named_vector& a, const named_vector& b,
                        const named_vector& c) {
  Rcpp::List out(alloc_vector(VECSXP, 3));
  Rcpp::CharacterVector names(alloc_vector(STRSXP, 3));
  const named_vector* parts[3] = {&a, &b, &c};
  for (int i = 0; i < 3; ++i) {
    SET_VECTOR_ELT(out, i, parts[i]->second);
    SET_STRING_ELT(names, i, Rf_mkChar(parts[i]->first));
  }
  Rf_setAttrib(out, R_NamesSymbol, names);
  return out;
}

// A run of consecutive columns of one class: drawn as one block of cells.
// Welch's weighted between-class sum of squares of feature j over k - 1:
// w[c] = n_c / v_c is class c's weight and mean the class-major means.
inline double welch_f(const double* mean, int rows, int j, int k, const double* w,
                      double df_between) {
  double tw = 0.0;
  double twm = 0.0;
  for (int c = 0; c < k; ++c) {
    tw += w[c];
    twm += w[c] * mean[static_cast<i64>(c) * rows + j];
  }
  const double mw = twm / tw;
  double acc = 0.0;
  for (int c = 0; c < k; ++c) {
    const double e = mean[static_cast<i64>(c) * rows + j] - mw;
    acc += w[c] * (e * e);
  }
  return acc / df_between;
}

struct Run {
  i64 first;  // first column
  i64 cols;
  int cls;
};

}  // namespace

extern "C" SEXP nt_draw_tally(SEXP pool_, SEXP offsets_, SEXP rows_,
                              SEXP labels_, SEXP k_, SEXP scale_,
                              SEXP scale_df_, SEXP prior_df_, SEXP prior_var_,
                              SEXP statistic_, SEXP obs_, SEXP nsim_,
                              SEXP keep_, SEXP use_lattice_, SEXP cmrg_grid_,
                              SEXP weight_) {
  BEGIN_RCPP
  Rcpp::NumericVector pool(pool_);
  Rcpp::NumericVector offsets(offsets_);
  const int rows = Rcpp::as<int>(rows_);
  Rcpp::IntegerVector labels(labels_);
  const int k = Rcpp::as<int>(k_);
  Rcpp::NumericVector scale(scale_);
  Rcpp::NumericVector scale_df(scale_df_);
  Rcpp::NumericVector prior_df(prior_df_);
  Rcpp::NumericVector prior_var(prior_var_);
  const int statistic = Rcpp::as<int>(statistic_);
  Rcpp::NumericVector obs(obs_);
  const int nsim = Rcpp::as<int>(nsim_);
  const int keep = Rcpp::as<int>(keep_);
  const int use_lattice = Rcpp::as<int>(use_lattice_);
  const int cmrg_grid = Rcpp::as<int>(cmrg_grid_);
  Rcpp::NumericVector weight(weight_);

  // Integer NA is INT_MIN and fails every lower bound below.
  if (k < 2) Rcpp::stop("nt_draw_tally: k must be at least 2");
  if (rows < 0 || nsim < 0 || keep < 0) {
    Rcpp::stop("nt_draw_tally: rows, nsim and keep must not be negative");
  }
  if (statistic < 0 || statistic > 2) {
    Rcpp::stop("nt_draw_tally: statistic must be 0, 1 or 2");
  }
  const i64 cells_k = static_cast<i64>(rows) * k;
  if (static_cast<i64>(offsets.size()) != 2 * static_cast<i64>(k)) {
    Rcpp::stop("nt_draw_tally: length(offsets) != 2 * k");
  }
  if (static_cast<i64>(scale.size()) != cells_k) {
    Rcpp::stop("nt_draw_tally: length(scale) != rows * k");
  }
  if (static_cast<i64>(prior_var.size()) != cells_k) {
    Rcpp::stop("nt_draw_tally: length(prior_var) != rows * k");
  }
  // One scale_df: a single chi-squared draw per feature serves every class.
  const bool shared_draw = scale_df.size() == 1;
  if ((!shared_draw && static_cast<i64>(scale_df.size()) != k) ||
      static_cast<i64>(prior_df.size()) != k) {
    Rcpp::stop("nt_draw_tally: length(scale_df) must be 1 or k, length(prior_df) k");
  }
  if (static_cast<i64>(weight.size()) != k) Rcpp::stop("nt_draw_tally: length(weight) != k");
  const i64 npool = pool.size();
  const double dpool = static_cast<double>(npool);
  for (int c = 0; c < k; ++c) {
    const double a = offsets[2 * c];
    const double b = offsets[2 * c + 1];
    // Compared as doubles (NaN fails), converted only once known whole and
    // inside the pool.
    if (!(a >= 0.0 && a < b && b <= dpool && a == std::floor(a) && b == std::floor(b))) {
      Rcpp::stop("nt_draw_tally: class ranges must be whole numbers with 0 <= start < end <= length(pool)");
    }
  }
  const i64 ncols = labels.size();
  if (ncols > INT_MAX) Rcpp::stop("nt_draw_tally: too many columns");
  const int* lab = labels.begin();
  std::vector<double> counts_c = make_buffer<double>(k);
  for (i64 i = 0; i < ncols; ++i) {
    if (lab[i] < 0 || lab[i] >= k) Rcpp::stop("%s: class index out of range", "nt_draw_tally");
    counts_c[lab[i]] += 1.0;
  }
  for (int c = 0; c < k; ++c) {
    if (counts_c[c] == 0.0) Rcpp::stop("nt_draw_tally: every class needs at least one column");
  }
  for (i64 c = 0; c < scale_df.size(); ++c) {
    if (!(scale_df[c] >= 0.0 && std::isfinite(scale_df[c]))) {
      Rcpp::stop("nt_draw_tally: scale_df must be finite and >= 0");
    }
  }
  for (int c = 0; c < k; ++c) {
    if (!(weight[c] > 0.0 && std::isfinite(weight[c]))) {
      Rcpp::stop("nt_draw_tally: weight must be finite and > 0");
    }
  }
  for (int c = 0; c < k; ++c) {
    if (!(prior_df[c] >= 0.0)) Rcpp::stop("nt_draw_tally: prior_df must be >= 0");
  }
  for (i64 i = 0; i < cells_k; ++i) {
    if (!(prior_var[i] >= 0.0 && std::isfinite(prior_var[i]))) {
      Rcpp::stop("nt_draw_tally: prior_var must be finite and >= 0");
    }
  }
  const i64 nobs = obs.size();
  if (nobs >= 4294967295LL) Rcpp::stop("nt_draw_tally: obs must be shorter than 2^32 - 1");
  const double* ob = obs.begin();
  for (i64 i = 0; i < nobs; ++i) {
    if (std::isnan(ob[i]) || (i > 0 && ob[i] < ob[i - 1])) {
      Rcpp::stop("nt_draw_tally: obs must be sorted increasingly, without NaN");
    }
  }
  std::vector<i64> start = make_buffer<i64>(k);
  std::vector<i64> width = make_buffer<i64>(k);
  for (int c = 0; c < k; ++c) {
    start[c] = static_cast<i64>(offsets[2 * c]);
    width[c] = static_cast<i64>(offsets[2 * c + 1]) - start[c];
    if (use_lattice != 0 && static_cast<std::uint64_t>(width[c]) > grid_count_for(cmrg_grid)) {
      Rcpp::stop("nt_draw_tally: residual pool range too long for the lattice sampler");
    }
  }

  // Working arrays, all before the first draw.
  const i64 cells = ncols * rows;
  std::vector<double> block = make_buffer<double>(cells);
  std::vector<double> mean = make_buffer<double>(cells_k);
  std::vector<double> ss = make_buffer<double>(statistic == 2 ? 0 : cells_k);
  const bool need_grand = statistic == 2;
  std::vector<double> grand = make_buffer<double>(need_grand ? rows : 0);
  std::vector<long double> ss_within = make_buffer<long double>(statistic == 2 ? rows : 0);
  // The degrees of freedom of class c's posterior draw (0: a fixed scale).
  std::vector<double> draw_df = make_buffer<double>(k);
  bool posterior = false;
  for (int c = 0; c < k; ++c) {
    draw_df[c] = scale_df[shared_draw ? 0 : c];
    posterior = posterior || draw_df[c] > 0.0;
  }
  std::vector<double> sd_draw = make_buffer<double>(posterior ? cells_k : 0);
  std::vector<double> chisq = make_buffer<double>(shared_draw && posterior ? rows : 0);
  std::vector<const double*> sd(k);
  for (int c = 0; c < k; ++c) {
    sd[c] = (draw_df[c] > 0.0 ? sd_draw.data() : scale.begin()) + static_cast<i64>(c) * rows;
  }
  std::vector<Run> runs;
  for (i64 i = 0; i < ncols; ++i) {
    if (runs.empty() || runs.back().cls != lab[i]) {
      runs.push_back(Run{i, 1, lab[i]});
    } else {
      ++runs.back().cols;
    }
  }
  std::vector<double> w = make_buffer<double>(k);
  std::vector<double> dfc = make_buffer<double>(k);
  for (int c = 0; c < k; ++c) dfc[c] = counts_c[c] - 1.0;
  bool no_prior = true;
  for (int c = 0; c < k; ++c) no_prior = no_prior && prior_df[c] == 0.0;

  const Tally tally(ob, nobs);
  Rcpp::NumericVector counts = new_zero_numeric(nobs + 1);
  double* cnt = counts.begin();
  const i64 keep_cap = std::min<i64>(keep, static_cast<i64>(nsim) * rows);
  std::vector<double> kept = make_buffer<double>(keep_cap);
  i64 nkept = 0;
  double m = 0.0;

  std::vector<IndexSampler> samplers;
  samplers.reserve(k);
  for (int c = 0; c < k; ++c) {
    samplers.push_back(IndexSampler(static_cast<double>(width[c]), use_lattice, cmrg_grid));
  }

  const double* pl = pool.begin();
  const double* sc = scale.begin();
  const double* s0 = prior_var.begin();
  const double dn = static_cast<double>(ncols);
  const double df_between = static_cast<double>(k) - 1.0;
  const double df_within = static_cast<double>(ncols) - static_cast<double>(k);
  {
    Rcpp::RNGScope scope;
    for (int r = 0; r < nsim && rows > 0; ++r) {
      // Posterior scales: feature by feature one chi-squared draw that all
      // classes share, or class by class, feature by feature, one each.
      if (shared_draw && posterior) {
        for (int j = 0; j < rows; ++j) chisq[j] = R::rchisq(draw_df[0]);
        for (int c = 0; c < k; ++c) {
          const i64 o = static_cast<i64>(c) * rows;
          for (int j = 0; j < rows; ++j) sd_draw[o + j] = std::sqrt(sc[o + j] / chisq[j]);
        }
      } else {
        for (int c = 0; c < k; ++c) {
          if (!(draw_df[c] > 0.0)) continue;
          const i64 o = static_cast<i64>(c) * rows;
          for (int j = 0; j < rows; ++j) {
            sd_draw[o + j] = std::sqrt(sc[o + j] / R::rchisq(draw_df[c]));
          }
        }
      }
      // Cells: column by column, feature by feature; the indices of a chunk
      // are drawn before the pool is read so that its cache misses overlap.
      for (const Run& run : runs) {
        IndexSampler& sampler = samplers[run.cls];
        const double* base = pl + start[run.cls];
        const double* f = sd[run.cls];
        const i64 n = run.cols * rows;
        double* x = block.data() + run.first * rows;
        std::uint64_t idx[kDrawChunk];
        int j = 0;
        for (i64 s = 0; s < n; s += kDrawChunk) {
          const int len = static_cast<int>(std::min<i64>(kDrawChunk, n - s));
          sampler.fill(idx, len);
          for (int q = 0; q < len; ++q) {
            x[s + q] = base[idx[q]] * f[j];
            if (++j == rows) j = 0;
          }
        }
      }

      // Class means, sums in column order as in the other routines.
      std::fill(mean.begin(), mean.end(), 0.0);
      if (need_grand) std::fill(grand.begin(), grand.end(), 0.0);
      for (i64 i = 0; i < ncols; ++i) {
        const double* x = block.data() + i * rows;
        double* mc = mean.data() + static_cast<i64>(lab[i]) * rows;
        for (int j = 0; j < rows; ++j) mc[j] += x[j];
        if (need_grand) {
          double* g = grand.data();
          for (int j = 0; j < rows; ++j) g[j] += x[j];
        }
      }
      for (int c = 0; c < k; ++c) {
        double* mc = mean.data() + static_cast<i64>(c) * rows;
        for (int j = 0; j < rows; ++j) mc[j] = mc[j] / counts_c[c];
      }
      if (need_grand) {
        for (int j = 0; j < rows; ++j) grand[j] = grand[j] / dn;
      }
      if (statistic == 2) {
        // The within-class sum in extended precision, as the ANOVA kernel.
        std::fill(ss_within.begin(), ss_within.end(), 0.0L);
        for (i64 i = 0; i < ncols; ++i) {
          const double* x = block.data() + i * rows;
          const double* mc = mean.data() + static_cast<i64>(lab[i]) * rows;
          long double* a = ss_within.data();
          for (int j = 0; j < rows; ++j) {
            const double d = x[j] - mc[j];
            const double q = d * d;
            a[j] = a[j] + static_cast<long double>(q);
          }
        }
      } else {
        std::fill(ss.begin(), ss.end(), 0.0);
        for (i64 i = 0; i < ncols; ++i) {
          const double* x = block.data() + i * rows;
          const i64 o = static_cast<i64>(lab[i]) * rows;
          const double* mc = mean.data() + o;
          double* ssc = ss.data() + o;
          for (int j = 0; j < rows; ++j) {
            const double e = x[j] - mc[j];
            ssc[j] += e * e;
          }
        }
      }

      // Statistic of every feature, then its bin, in feature order.
      for (int j = 0; j < rows; ++j) {
        double y;  // extremeness
        double v;  // what `keep` returns
        if (statistic == 0) {
          for (int c = 0; c < k; ++c) {
            const i64 o = static_cast<i64>(c) * rows + j;
            w[c] = std::isinf(prior_df[c]) ? s0[o]
                                           : (prior_df[c] * s0[o] + ss[o]) / (prior_df[c] + dfc[c]);
          }
          if (k == 2) {
            // welch_t's operations when there are no priors.
            const double se = std::sqrt(w[0] / counts_c[0] + w[1] / counts_c[1]);
            const double d = mean[j] - mean[rows + j];
            v = (no_prior && std::fabs(d) < 1e-6 && se < 1e-6) ? 0.0 : d / se;
            y = std::fabs(v);
          } else {
            for (int c = 0; c < k; ++c) w[c] = counts_c[c] / w[c];
            y = v = welch_f(mean.data(), rows, j, k, w.data(), df_between);
          }
        } else if (statistic == 1) {
          // One moderated variance per feature from the class sums of
          // squares, each divided by its class's weight (the classes'
          // common variance ratios); class c's variance is weight c times it.
          double pss = 0.0;
          for (int c = 0; c < k; ++c) pss += ss[static_cast<i64>(c) * rows + j] / weight[c];
          const double var = std::isinf(prior_df[0])
                                 ? s0[j]
                                 : (prior_df[0] * s0[j] + pss) / (prior_df[0] + df_within);
          if (k == 2) {
            const double d = mean[j] - mean[rows + j];
            v = d / std::sqrt((weight[0] * var) / counts_c[0] + (weight[1] * var) / counts_c[1]);
            y = std::fabs(v);
          } else {
            for (int c = 0; c < k; ++c) w[c] = counts_c[c] / (weight[c] * var);
            y = v = welch_f(mean.data(), rows, j, k, w.data(), df_between);
          }
        } else {
          double ssb = 0.0;
          for (int c = 0; c < k; ++c) {
            const double e = mean[static_cast<i64>(c) * rows + j] - grand[j];
            ssb = (e * e) * counts_c[c] + ssb;
          }
          const double msw = static_cast<double>(ss_within[j]) / df_within;
          y = v = (ssb / df_between) / msw;
        }
        if (std::isnan(y)) continue;
        cnt[tally.bin(y)] += 1.0;
        m += 1.0;
        if (nkept < keep_cap) kept[nkept++] = v;
      }
    }
  }
  for (int c = 0; c < k; ++c) {
    if (samplers[c].off_grid) Rcpp::stop(kOffGridMessage);
  }
  for (int c = 0; c < k; ++c) {
    if (samplers[c].bad_index) {
      Rcpp::stop("nt_draw_tally: R_unif_index() returned an index outside the pool");
    }
  }

  Rcpp::NumericVector mv = new_zero_numeric(1);
  mv[0] = m;
  Rcpp::NumericVector kv = new_zero_numeric(nkept);
  if (nkept > 0) std::memcpy(kv.begin(), kept.data(), nkept * sizeof(double));
  return named_triple(named_vector("counts", counts), named_vector("m", mv),
                      named_vector("keep", kv));
  END_RCPP
}

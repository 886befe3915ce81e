#include "numeric.h"

#include "lm_fit.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <functional>
#include <system_error>
#include <thread>
#include <vector>

#include "host.h"

namespace {

// One pattern: its samples (0-based columns of x, in the order of the
// basis), their whitening factors (or, for correlated samples, a lower
// triangular whitening matrix, n x n), the orthonormal basis Q (n x r), the
// standardised contrasts M and the estimates A (both q x r, column-major),
// each sample's variance group, and 1 - h per sample. With `per_row`
// (features weighted each by its own precision weights) sw, the basis, M,
// A and 1 - h are given for every row, one after the other; a factor sw of
// 0 leaves that sample out of the row's fit (its value may be missing).
struct Pattern {
  int n;
  int r;
  int q;
  int groups;
  bool constant_free;
  bool per_row;
  std::vector<int> constant_free_row;  // per row: whether its contrasts ignore constants
  std::vector<int> column;
  std::vector<int> group;
  const double* sw;
  const double* whiten;  // nullptr: the diagonal sw alone
  const double* basis;
  const double* standard;
  const double* estimate;
  const double* lev;
};

Rcpp::RObject element(const Rcpp::List& list, const char* name) {
  return list_element(list, "nt_lm_fit", name);
}

Pattern read_pattern(const Rcpp::List& p, int columns, Rcpp::NumericVector& sw,
                     Rcpp::NumericVector& basis, Rcpp::NumericVector& standard,
                     Rcpp::NumericVector& estimate, Rcpp::NumericVector& lev,
                     Rcpp::NumericVector& whiten) {
  Pattern out;
  Rcpp::IntegerVector samples(element(p, "samples"));
  Rcpp::IntegerVector group(element(p, "group"));
  sw = element(p, "sw");
  basis = element(p, "basis");
  standard = element(p, "standard");
  estimate = element(p, "estimate");
  lev = element(p, "lev");
  out.n = static_cast<int>(samples.size());
  out.r = Rcpp::as<int>(element(p, "rank"));
  out.groups = Rcpp::as<int>(element(p, "groups"));
  out.per_row = p.containsElementNamed("per_row") && Rcpp::as<bool>(p["per_row"]);
  if (out.per_row) {
    Rcpp::LogicalVector cf(element(p, "constant_free"));
    out.constant_free_row.assign(cf.begin(), cf.end());
    out.constant_free = false;
  } else {
    out.constant_free = Rcpp::as<bool>(element(p, "constant_free"));
  }
  if (out.n < 1 || out.r < 1 || out.r > out.n) Rcpp::stop("nt_lm_fit: a pattern needs 1 <= rank <= samples");
  if (out.groups < 1) Rcpp::stop("nt_lm_fit: there must be at least one variance group");
  // per row: the arrays hold `rows` blocks of the sizes below
  const R_xlen_t rows = out.per_row ? Rcpp::as<int>(element(p, "rows")) : 1;
  if (rows < 1) Rcpp::stop("nt_lm_fit: rows must be positive");
  const i64 nr = static_cast<i64>(out.n) * out.r;
  if (group.size() != out.n || sw.size() != out.n * rows || lev.size() != out.n * rows ||
      basis.size() != nr * rows) {
    Rcpp::stop("nt_lm_fit: group, sw, lev and basis must match the pattern's samples");
  }
  if (out.per_row && static_cast<R_xlen_t>(out.constant_free_row.size()) != rows) {
    Rcpp::stop("nt_lm_fit: constant_free must have one entry per row");
  }
  if (standard.size() % (out.r * rows) != 0 || standard.size() == 0 ||
      estimate.size() != standard.size()) {
    Rcpp::stop("nt_lm_fit: standard and estimate must be q x rank");
  }
  out.q = static_cast<int>(standard.size() / (out.r * rows));
  out.column.resize(out.n);
  out.group.resize(out.n);
  for (int k = 0; k < out.n; ++k) {
    if (samples[k] < 1 || samples[k] > columns) Rcpp::stop("nt_lm_fit: sample index out of range");
    if (group[k] < 1 || group[k] > out.groups) Rcpp::stop("nt_lm_fit: group index out of range");
    out.column[k] = samples[k] - 1;
    out.group[k] = group[k] - 1;
  }
  out.sw = sw.begin();
  out.whiten = nullptr;
  if (p.containsElementNamed("whiten") && !Rf_isNull(p["whiten"])) {
    whiten = p["whiten"];
    if (whiten.size() != static_cast<R_xlen_t>(out.n) * out.n) {
      Rcpp::stop("nt_lm_fit: whiten must be samples x samples");
    }
    out.whiten = whiten.begin();
  }
  out.basis = basis.begin();
  out.standard = standard.begin();
  out.estimate = estimate.begin();
  out.lev = lev.begin();
  return out;
}

// Where one fit writes: the data, the features' rows and units, which of
// them fill the pools, and the results (column-major, `len` rows; `res`
// has `pooled` rows, one per pool feature in order).
struct FitTask {
  const double* x;
  i64 m;
  const int* rows;
  const double* unit;
  const int* pool;
  int len;
  int pooled;
  std::vector<int> usable;
  std::vector<double> root;
  double* rss;
  double* stand;
  double* est;
  double* group_ss;
  int* flat;
  int* infinite;
  double* res;
};

// Features are rows of a column-major matrix: a block of them is read
// column by column, so that the reads run along memory rather than
// jumping a column's length for each value.
constexpr int block = 256;

// One range's working memory, allocated before any thread starts so that
// a range's fit cannot throw.
struct Scratch {
  std::vector<double> y, e, c, values, z;
  explicit Scratch(const Pattern& p)
      : y(p.n), e(p.n), c(p.r), values(static_cast<std::size_t>(block) * p.n),
        z(p.whiten ? p.n : 0) {}
};

// Reads the values of features rows[i .. end - 1] (at most a block) on the
// pattern's samples into `values`, sample-major per feature.
inline void gather_block(const FitTask& t, const Pattern& p, Scratch& s, int i, int end) {
  const int stop = std::min(end, i + block);
  for (int k = 0; k < p.n; ++k) {
    const double* col = t.x + t.m * p.column[k];
    for (int j = i; j < stop; ++j) s.values[static_cast<std::size_t>(j - i) * p.n + k] = col[t.rows[j] - 1];
  }
}

// What whitening one feature's values found.
struct RowScan {
  bool infinite;
  bool equal;  // its values present are all equal
  double yy;   // |y|^2
};

// y = x / unit * sw, or W (x / unit * sw) with the pattern's whitening
// matrix W (lower triangular) for correlated samples.
inline RowScan whiten_row(const Pattern& p, const double* xi, double ui, const double* sw,
                          Scratch& s) {
  std::vector<double>& y = s.y;
  RowScan out{false, true, 0.0};
  bool seen = false;
  double first = 0.0;
  for (int k = 0; k < p.n; ++k) {
    const double v = xi[k];
    // a sample left out of this row's fit: its value may be missing
    // (with a whitening matrix every row has all its samples)
    if (p.per_row && sw[k] == 0.0 && !p.whiten) {
      y[k] = 0.0;
      continue;
    }
    if (std::isinf(v)) out.infinite = true;
    if (!seen) {
      first = v;
      seen = true;
    } else if (v != first) {
      out.equal = false;
    }
    // per row, the row's own factors first, then the common whitening
    if (p.whiten) s.z[k] = p.per_row ? v / ui * sw[k] : v / ui;
    else {
      y[k] = v / ui * sw[k];
      out.yy += y[k] * y[k];
    }
  }
  if (p.whiten) {
    for (int k = 0; k < p.n; ++k) {
      double a = 0.0;
      for (int l = 0; l <= k; ++l) a += p.whiten[k + static_cast<i64>(p.n) * l] * s.z[l];
      y[k] = a;
      out.yy += a * a;
    }
  }
  return out;
}

// A feature with an infinite value: NA results, zero residuals in the pool.
inline void mark_infinite(const FitTask& t, const Pattern& p, int i, int& next_pool) {
  const i64 len = t.len;
  t.rss[i] = NA_REAL;
  for (int b = 0; b < p.q; ++b) t.stand[i + len * b] = t.est[i + len * b] = NA_REAL;
  for (int g = 0; g < p.groups; ++g) t.group_ss[i + len * g] = NA_REAL;
  if (t.pool[i]) {
    for (std::size_t k = 0; k < t.usable.size(); ++k) t.res[next_pool + static_cast<i64>(t.pooled) * k] = 0.0;
    ++next_pool;
  }
}

// Coordinates c = Q'y and residuals e = y - Qc; returns |e|^2, 0 for an
// exact fit, whose residuals are rounding only (set to 0).
inline double project(const Pattern& p, const double* basis, Scratch& s, double yy) {
  const int r = p.r;
  coordinates(basis, p.n, r, s.y.data(), s.c.data());
  double ss = 0.0;
  for (int k = 0; k < p.n; ++k) {
    double fitted = 0.0;
    for (int a = 0; a < r; ++a) fitted += s.c[a] * basis[static_cast<i64>(a) * p.n + k];
    s.e[k] = s.y[k] - fitted;
    ss += s.e[k] * s.e[k];
  }
  if (ss <= 1e-26 * yy) {
    ss = 0.0;
    for (int k = 0; k < p.n; ++k) s.e[k] = 0.0;
  }
  return ss;
}

// Fits the features rows[begin .. end - 1]; the first of them that fills
// the pools takes row `next_pool` of the residuals. Plain memory only (no
// R API, no allocation), so that disjoint ranges can run on threads. Each
// block of rows looks at `halt` (a stop found by the range with the
// `poll`, the one run here), and stops early when it is set.
void fit_range(const FitTask& t, const Pattern& p, Scratch& s, int begin, int end, int next_pool,
               const std::atomic<bool>& halt, StopPoll* poll) {
  const int q = p.q;
  const int r = p.r;
  const i64 len = t.len;
  const i64 nr = static_cast<i64>(p.n) * r;
  const i64 qr = static_cast<i64>(q) * r;
  for (int i = begin; i < end; ++i) {
    // this row's factors, basis, contrasts and leverages
    const i64 at = p.per_row ? i : 0;
    const double* sw = p.sw + at * p.n;
    const double* basis = p.basis + at * nr;
    const double* standard = p.standard + at * qr;
    const double* estimate = p.estimate + at * qr;
    const double* lev = p.lev + at * p.n;
    const int slot = (i - begin) % block;
    if (slot == 0) {
      if (halt.load(std::memory_order_relaxed)) return;
      if (poll != nullptr) (*poll)(static_cast<i64>(block) * p.n);
      gather_block(t, p, s, i, end);
    }
    const double* xi = s.values.data() + static_cast<std::size_t>(slot) * p.n;
    const RowScan scan = whiten_row(p, xi, t.unit[t.rows[i] - 1], sw, s);
    t.flat[i] = scan.equal;
    t.infinite[i] = scan.infinite;
    if (scan.infinite) {
      mark_infinite(t, p, i, next_pool);
      continue;
    }
    const double ss = project(p, basis, s, scan.yy);
    t.rss[i] = ss;
    for (int k = 0; k < p.n; ++k) t.group_ss[i + len * p.group[k]] += s.e[k] * s.e[k];
    // A constant feature has no effect where the constants lie in the
    // design's span and the contrasts ignore them; its estimates would
    // otherwise be rounding noise.
    const bool zero = scan.equal && (p.per_row ? p.constant_free_row[at] == TRUE : p.constant_free);
    for (int b = 0; b < q; ++b) {
      t.stand[i + len * b] = zero ? 0.0 : mapped(standard, q, r, s.c.data(), b);
      t.est[i + len * b] = zero ? 0.0 : mapped(estimate, q, r, s.c.data(), b);
    }
    if (t.pool[i]) {
      for (std::size_t k = 0; k < t.usable.size(); ++k) {
        const int u = t.usable[k];
        // per row, every sample is a column: those without leverage left
        // (or out of the fit, 1 - h = 0) are NA
        t.res[next_pool + static_cast<i64>(t.pooled) * k] =
            !p.per_row ? s.e[u] / t.root[u] : lev[u] > 1e-10 ? s.e[u] / std::sqrt(lev[u]) : NA_REAL;
      }
      ++next_pool;
    }
  }
}

}  // namespace

// For each feature of `rows` (1-based rows of x) on the samples of
// `pattern`: y = x / unit * sw (or W x / unit with a whitening matrix W,
// the pattern's element `whiten`), coordinates c = Q'y, residuals y - Qc.
// Returns its residual sum of squares (0 for an exact fit, whose residuals
// are rounding only), standardised contrasts Mc and estimates Ac (both
// rows x q), the groups' sums of squared residuals (rows x groups), whether
// its values are all equal (`flat`; a flat feature's contrasts are 0 where
// the pattern's contrasts ignore constants) or include an infinite one
// (`infinite`, its other results NA), and, for the rows marked in `pool`,
// the residuals divided by sqrt(1 - h) on the samples with 1 - h > 1e-10
// (`usable`, positions in the pattern). The rows are split into `threads`
// contiguous ranges fitted side by side; each feature's results are
// computed alone, so they are the same bits for any number of threads.
// A pattern with `per_row` (and `rows`, the length of `rows`) gives each
// row its own factors, basis, contrasts and 1 - h; its residuals then have
// a column per sample, NA where the row has no leverage left there. With a
// whitening matrix too, y = W (x / unit * sw) with the row's own sw.
extern "C" SEXP nt_lm_fit(SEXP x_, SEXP unit_, SEXP rows_, SEXP pattern_, SEXP pool_, SEXP threads_) {
  BEGIN_RCPP
  return raise_stops([&]() -> SEXP {
  Rcpp::NumericMatrix x(x_);
  Rcpp::NumericVector unit(unit_);
  Rcpp::IntegerVector rows(rows_);
  Rcpp::LogicalVector pool(pool_);
  Rcpp::NumericVector sw, basis, standard, estimate, lev, whiten;
  const Pattern p = read_pattern(Rcpp::List(pattern_), x.ncol(), sw, basis, standard, estimate, lev,
                                 whiten);
  const int threads = Rcpp::as<int>(threads_);
  if (threads == NA_INTEGER || threads < 1) Rcpp::stop("nt_lm_fit: threads must be a positive count");
  const i64 m = x.nrow();
  if (unit.size() != m) Rcpp::stop("nt_lm_fit: unit must have one entry per row of x");
  const int len = static_cast<int>(rows.size());
  if (pool.size() != len) Rcpp::stop("nt_lm_fit: pool must have one entry per row");
  int pooled = 0;
  for (int i = 0; i < len; ++i) {
    if (rows[i] < 1 || rows[i] > m) Rcpp::stop("nt_lm_fit: row index out of range");
    if (pool[i] == NA_LOGICAL) Rcpp::stop("nt_lm_fit: pool must not be NA");
    pooled += pool[i] != 0;
  }
  FitTask t;
  if (p.per_row && Rcpp::as<int>(element(Rcpp::List(pattern_), "rows")) != len) {
    Rcpp::stop("nt_lm_fit: a per-row pattern needs one block per row");
  }
  for (int k = 0; k < p.n; ++k) {
    if (p.per_row || p.lev[k] > 1e-10) t.usable.push_back(k);
  }
  t.root.resize(p.n);
  for (int k = 0; k < p.n; ++k) t.root[k] = std::sqrt(p.lev[k]);

  Rcpp::IntegerVector usable_out(t.usable.begin(), t.usable.end());
  for (R_xlen_t k = 0; k < usable_out.size(); ++k) usable_out[k] += 1;
  Rcpp::NumericVector rss = new_zero_numeric(len);
  Rcpp::NumericMatrix stand(len, p.q);
  Rcpp::NumericMatrix est(len, p.q);
  Rcpp::NumericMatrix group_ss(len, p.groups);
  Rcpp::LogicalVector flat(len);
  Rcpp::LogicalVector infinite(len);
  Rcpp::NumericMatrix res(pooled, static_cast<int>(t.usable.size()));
  t.x = x.begin();
  t.m = m;
  t.rows = rows.begin();
  t.unit = unit.begin();
  t.pool = pool.begin();
  t.len = len;
  t.pooled = pooled;
  t.rss = rss.begin();
  t.stand = stand.begin();
  t.est = est.begin();
  t.group_ss = group_ss.begin();
  t.flat = flat.begin();
  t.infinite = infinite.begin();
  t.res = res.begin();
  // contiguous ranges, and the pool row each starts at
  const int parts = std::max(1, std::min(threads, len / 256));
  std::vector<int> from(parts + 1), pool_from(parts + 1, 0);
  for (int k = 0; k <= parts; ++k) from[k] = static_cast<int>(static_cast<i64>(len) * k / parts);
  for (int k = 0; k < parts; ++k) {
    int n = 0;
    for (int i = from[k]; i < from[k + 1]; ++i) n += pool[i] != 0;
    pool_from[k + 1] = pool_from[k] + n;
  }
  // the other ranges on threads (where one cannot start, here), the first
  // here
  std::vector<Scratch> scratch(parts, Scratch(p));
  std::vector<std::thread> running;
  running.reserve(parts);
  // Only this thread may ask R; a stop it finds halts the others, which
  // are joined before it goes on.
  std::atomic<bool> halt(false);
  StopPoll poll;
  try {
    for (int k = 1; k < parts; ++k) {
      try {
        running.emplace_back(fit_range, std::cref(t), std::cref(p), std::ref(scratch[k]), from[k],
                             from[k + 1], pool_from[k], std::cref(halt), nullptr);
      } catch (const std::system_error&) {
        fit_range(t, p, scratch[k], from[k], from[k + 1], pool_from[k], halt, &poll);
      }
    }
    fit_range(t, p, scratch[0], from[0], from[1], pool_from[0], halt, &poll);
  } catch (...) {
    halt.store(true);
    for (std::thread& th : running) th.join();
    throw;
  }
  for (std::thread& th : running) th.join();
  return named_list({{"rss", rss}, {"standard", stand}, {"estimate", est},
                     {"group_ss", group_ss}, {"flat", flat}, {"infinite", infinite},
                     {"res", res}, {"usable", usable_out}});
  });
  END_RCPP
}

// Per row of x, a power of two near its largest finite absolute value:
// 2^floor(log2(top)), held within 2^-1022 .. 2^1022, and 1 for a row
// without a finite non-zero value; in one pass over the data.
extern "C" SEXP nt_row_unit(SEXP x_) {
  BEGIN_RCPP
  Rcpp::NumericMatrix x(x_);
  const i64 m = x.nrow();
  const int n = x.ncol();
  Rcpp::NumericVector unit = new_zero_numeric(m);
  double* top = unit.begin();
  const double* xv = x.begin();
  for (int j = 0; j < n; ++j) {
    const double* col = xv + m * j;
    for (i64 i = 0; i < m; ++i) {
      const double a = std::fabs(col[i]);
      if (a > top[i] && std::isfinite(a)) top[i] = a;
    }
  }
  for (i64 i = 0; i < m; ++i) {
    const double e = top[i] > 0.0 ? std::floor(std::log2(top[i])) : 0.0;
    top[i] = std::ldexp(1.0, static_cast<int>(std::min(std::max(e, -1022.0), 1022.0)));
  }
  return unit;
  END_RCPP
}

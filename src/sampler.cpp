#include "numeric.h"

#include "sampler.h"

#include <cmath>

#include "host.h"

const char* const kOffGridMessage =
    "lattice sampler: unif_rand() output is not on the expected grid in this "
    "R build; use sampler = \"sample.int\"";

void check_lattice_range(std::int64_t n, int use_lattice, int cmrg_grid,
                         const char* message) {
  if (use_lattice != 0 && static_cast<std::uint64_t>(n) > grid_count_for(cmrg_grid)) {
    Rcpp::stop(message);
  }
}

void check_draws(const IndexSampler& sampler, const char* off_grid_message,
                 const char* bad_index_message) {
  if (sampler.off_grid) Rcpp::stop(off_grid_message);
  if (sampler.bad_index) Rcpp::stop(bad_index_message);
}

extern "C" SEXP ct_sample_idx(SEXP n_, SEXP size_, SEXP use_lattice_,
                              SEXP cmrg_grid_) {
  BEGIN_RCPP
  const double n = Rcpp::as<double>(n_);
  const double size = Rcpp::as<double>(size_);
  // Indices are R integers, which also keeps n inside both lattices.
  if (!(n >= 1.0 && n <= 2147483647.0)) {
    Rcpp::stop("ct_sample_idx: n must be a number from 1 to 2147483647");
  }
  // trunc(size); NaN and values beyond 64 bits become a negative length
  // that R refuses with its own error.
  const double whole = std::trunc(size);
  const std::int64_t len = (whole > -9223372036854775808.0 && whole < 9223372036854775808.0)
                      ? static_cast<std::int64_t>(whole)
                      : static_cast<std::int64_t>(-1);
  Rcpp::IntegerVector out = new_zero_integer(len);

  IndexSampler sampler(1.0, 0, 0);
  {
    Rcpp::RNGScope scope;
    const int cmrg_grid = Rcpp::as<int>(cmrg_grid_);
    const int use_lattice = Rcpp::as<int>(use_lattice_);
    sampler = IndexSampler(n, use_lattice, cmrg_grid);
    int* x = out.begin();
    draw_in_chunks(sampler, len, [x](std::int64_t start, const std::uint64_t* idx, int chunk) {
      for (int i = 0; i < chunk; ++i) x[start + i] = static_cast<int>(idx[i] + 1U);
    });
  }
  check_draws(sampler, "lattice sampler: off-grid unif_rand() output",
              "ct_sample_idx: R_unif_index() returned an index outside [0, n)");
  return out;
  END_RCPP
}

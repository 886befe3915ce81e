#include "sampler.h"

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

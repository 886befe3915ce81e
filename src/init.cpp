#include "init.h"

#include <Rcpp.h>

#include <cfloat>
#include <climits>
#include <cstdint>

#include "anova.h"
#include "lm_fit.h"
#include "nulls.h"
#include "pools.h"
#include "present.h"
#include "ratios.h"
#include "records.h"
#include "rotation.h"
#include "sampler.h"
#include "two_group.h"

// Facts about the platform that the routines rely on.
static_assert(sizeof(int) == 4, "R integers are 32-bit");
static_assert(sizeof(double) == 8 && DBL_MANT_DIG == 53, "doubles are IEEE binary64");
static_assert(sizeof(R_xlen_t) == 8, "long vectors need a 64-bit R_xlen_t");

namespace {

// R stores every routine as DL_FUNC. The cast goes through void (*)(), the
// generic function pointer type, so -Wcast-function-type stays quiet.
template <class F>
DL_FUNC routine(F f) {
  return reinterpret_cast<DL_FUNC>(reinterpret_cast<void (*)()>(f));
}

const R_CallMethodDef call_methods[] = {
    {"ct_stats_idx", routine(&ct_stats_idx), 8},
    {"ct_sim_blocks", routine(&ct_sim_blocks), 8},
    {"ct_sim_final", routine(&ct_sim_final), 7},
    {"ct_sample_idx", routine(&ct_sample_idx), 4},
    {"ct_block_sim", routine(&ct_block_sim), 7},
    {"cf_stats", routine(&cf_stats), 3},
    {"cf_sim_draw", routine(&cf_sim_draw), 8},
    {"cf_sim_perm", routine(&cf_sim_perm), 4},
    {"nt_tally", routine(&nt_tally), 7},
    {"nt_statistic_code", routine(&nt_statistic_code), 1},
    {"nt_lm_fit", routine(&nt_lm_fit), 6},
    {"nt_row_unit", routine(&nt_row_unit), 1},
    {"nt_ratio_sums", routine(&nt_ratio_sums), 5},
    {"nt_ratio_prep", routine(&nt_ratio_prep), 5},
    {"nt_median", routine(&nt_median), 1},
    {"nt_chol", routine(&nt_chol), 1},
    {"nt_welch_rows", routine(&nt_welch_rows), 4},
    {"nt_fingerprint", routine(&nt_fingerprint), 1},
    {"nt_residual_scores", routine(&nt_residual_scores), 5},
    {"nt_rotation_stats", routine(&nt_rotation_stats), 5},
    {nullptr, nullptr, 0}};

}  // namespace

extern "C" attribute_visible void R_init_quillbrook(DllInfo* dll) {
  // An integer NA reaching an index or label check must fail its lower
  // bound, which needs NA to be the most negative integer.
  if (NA_INTEGER != INT_MIN) Rf_error("quillbrook: NA_INTEGER is not INT_MIN on this platform");
  R_registerRoutines(dll, nullptr, call_methods, nullptr, nullptr);
  R_useDynamicSymbols(dll, FALSE);
}

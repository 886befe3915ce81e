// Included first by every unit that computes statistics.
#ifndef QUILLBROOK_NUMERIC_H
#define QUILLBROOK_NUMERIC_H

// Results must be bit-identical on every machine: never fuse a multiply and
// an add into one FMA, whatever -march the compiler is given.
#if defined(__clang__)
#pragma STDC FP_CONTRACT OFF
#elif defined(__GNUC__)
#pragma GCC optimize("fp-contract=off")
#endif

#include <cstdint>

typedef std::int64_t i64;

// The statistics the null routines compute, by the codes R passes:
// nt_draw_tally's Welch-form t (or F) with per-class priors, its one
// moderated variance with class weights, and the classical ANOVA F;
// nt_lm_tally's t of one contrast and F of several.
enum TallyStatistic { kClassT = 0, kWeightedModerated = 1, kAnovaF = 2 };
enum LmStatistic { kLmT = 0, kLmF = 1 };

#endif

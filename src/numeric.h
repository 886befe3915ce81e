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
// nt_draw_tally's Welch t (or Welch's F) and classical ANOVA F;
// nt_lm_tally's t of one contrast and F of several. Code 1 is retired and
// not reused, so that a stale caller fails rather than gets another statistic.
enum TallyStatistic { kClassT = 0, kAnovaF = 2 };
enum LmStatistic { kLmT = 0, kLmF = 1 };

#endif

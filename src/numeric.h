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

// The statistics of the nulls, by the codes R passes to nt_tally: the
// linear model's t of one contrast and F of several; the classical Welch t
// (Welch's F for more than two classes) and one-way ANOVA F; limma's
// moderated F of a permutation null.
enum Statistic { kLmT = 0, kLmF = 1, kClassT = 2, kAnovaF = 3, kModeratedF = 4 };

#endif

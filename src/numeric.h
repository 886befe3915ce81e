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

#endif

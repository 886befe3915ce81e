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

// The projection shared by the linear model's fit and its null: the
// coordinates c = Q'y of y (n values) on the r orthonormal columns of Q
// (n x r, column-major), and a map K (q x r, column-major) applied to
// them, K c. Sums run in index order, so both give the same bits.
inline void coordinates(const double* Q, int n, int r, const double* y, double* c) {
  for (int a = 0; a < r; ++a) {
    const double* qa = Q + static_cast<i64>(a) * n;
    double s = 0.0;
    for (int i = 0; i < n; ++i) s += qa[i] * y[i];
    c[a] = s;
  }
}

inline double mapped(const double* K, int q, int r, const double* c, int b) {
  double s = 0.0;
  for (int a = 0; a < r; ++a) s += K[static_cast<i64>(a) * q + b] * c[a];
  return s;
}

#endif

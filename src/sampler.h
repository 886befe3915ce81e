// Sampling primitives: every random draw of the library is made here.
//
//   IndexSampler     uniform indices in [0, n), by R_unif_index() (what
//                    sample.int() draws) or by the lattice sampler (one
//                    index a lattice value, or two: split_lattice());
//   ChisqSampler     chi-squared variates of one df;
//   draw_in_chunks   a run of IndexSampler draws handed out chunk by chunk;
//   draw_scaled      cells pool[index] * scale[cell mod period];
//   shuffle_in_chunks / shuffle_scaled
//                    the head of a random permutation, by the swap rule
//                    that sample.int(n) uses;
//   check_lattice_range, check_draws
//                    the checks before and after the draws of a call.
//
// Each algorithm is stated where it is coded. Draws are only valid inside
// an Rcpp::RNGScope, and the order of draws is part of every routine's
// results: a change here changes what users get from set.seed().
#ifndef QUILLBROOK_SAMPLER_H
#define QUILLBROOK_SAMPLER_H

#include <Rcpp.h>

#include <cmath>
#include <cstdint>

#include "host.h"

// Lattice sizes of the two generator families.
const std::uint64_t kCmrgGridCount = 4294967087ULL;
const std::uint64_t kBitsGridCount = 4294967296ULL;

// Lattice values of a sound generator are rejected with probability below
// 1/2, so this many rejections in a row only happen when the generator is
// broken (a user-supplied one that repeats a rejected value, say). The
// draw then stops and counts as off the lattice instead of hanging R.
const std::uint64_t kMaxRejections = 1ULL << 20;

// Draws per chunk of draw_in_chunks and shuffle_in_chunks: the indices of a
// chunk are drawn before any value is read, so that the cache misses of the
// reads overlap instead of each waiting behind the generator.
const int kDrawChunk = 512;

// One R_unif_index(m) draw as an index in [0, m). R's own generators always
// stay in range; a user-supplied generator returning NaN or junk must not
// turn into an out-of-bounds read, so such a draw yields 0 and sets `bad`.
inline std::uint64_t unif_index(double m, bool& bad) {
  double r = R_unif_index(m);
  if (!(r >= 0.0 && r < m)) {
    bad = true;
    return 0;
  }
  return static_cast<std::uint64_t>(r);
}

// Largest range the sampler serves in each mode's lattice.
inline std::uint64_t grid_count_for(int cmrg_grid) {
  return cmrg_grid != 0 ? kCmrgGridCount : kBitsGridCount;
}

// Uniform indices in [0, n), one mode per call.
//
// sample.int mode (use_lattice == 0): one R_unif_index(n) per draw, with n
// passed unchanged, so a fractional n behaves as it does in sample.int().
//
// Lattice mode: each unif_rand() output is mapped back to the integer
// lattice on which R's generators place it (draw_cmrg, draw_bits), giving a
// lattice value w in [0, grid_count). With stride = floor(grid_count / n),
// w is accepted when w < n * stride and mapped to w / stride, so every index
// receives exactly `stride` lattice values and the draw is exactly uniform;
// a rejected w costs one more unif_rand(). An output off the expected
// lattice sets off_grid but is used all the same: the caller fails after
// its draws (check_draws), so that R keeps the generator state.
//
// The whole sampler is defined here, in one place with its algorithms
// stated, rather than split across a unit: every draw of every routine
// goes through these few methods, and they must inline into the draw loops.
struct IndexSampler {
  double n;
  int use_lattice;
  int cmrg_grid;
  std::uint64_t grid_count;
  std::uint64_t n_int;
  std::uint64_t stride;
  std::uint64_t accept_limit;
  std::uint64_t stride_inverse;  // ceil(2^64 / stride); 0 when stride is 1
  bool off_grid;
  bool bad_index;  // sample.int mode: R_unif_index() left [0, n)
  // Halves mode (split_lattice()): the two 16-bit halves of a lattice value.
  bool halves;
  bool has_pending;        // the low half of the last value, not yet used
  std::uint64_t pending;
  std::uint64_t half_limit[2];    // high half, low half
  std::uint64_t half_inverse[2];  // ceil(2^32 / half stride)

  // Callers guarantee 1 <= n <= grid_count (a whole number of elements or a
  // checked argument), so the conversion and the division are defined.
  IndexSampler(double n_, int use_lattice_, int cmrg_grid_)
      : n(n_),
        use_lattice(use_lattice_),
        cmrg_grid(cmrg_grid_),
        grid_count(grid_count_for(cmrg_grid_)),
        n_int(static_cast<std::uint64_t>(n_)),
        stride(grid_count / n_int),
        accept_limit(n_int * stride),
        stride_inverse(stride > 1 ? UINT64_MAX / stride + 1 : 0),
        off_grid(false),
        bad_index(false),
        halves(false),
        has_pending(false),
        pending(0) {}

  bool failed() const { return off_grid || bad_index; }

  // Halves mode, for lattice-mode ranges of at most kHalvesRange: every
  // lattice value w gives two candidates, its high half w >> 16 and its low
  // half w & 0xffff, used in that order. A candidate h from a range of K
  // equally likely values is accepted when h < n * floor(K / n) and mapped
  // to h / floor(K / n), as a whole value is in the one-value mode. The
  // 32-bit lattice's halves are two independent uniforms on 2^16 values;
  // L'Ecuyer-CMRG's 4294967087 values are first cut to w < 65535 * 2^16
  // (a w above is rejected whole), whose high half is uniform on 65535
  // values and low half on 2^16, independently. So every accepted
  // candidate is an exactly uniform index, independent of the others, and
  // a range of at most 2^15 accepts each candidate with probability at
  // least 1/2: fewer unif_rand() calls per index than one a value. An
  // unused low half is kept for the next draw until drop_pending(); a
  // caller that drops it at fixed points of its draw order keeps its draws
  // independent of how a run is cut into calls. sample.int mode is
  // unchanged by this call.
  static const std::uint64_t kHalvesRange = 1ULL << 15;
  void split_lattice() {
    if (use_lattice == 0 || n_int > kHalvesRange) return;
    halves = true;
    const std::uint64_t range[2] = {cmrg_grid != 0 ? 65535ULL : 65536ULL, 65536ULL};
    for (int k = 0; k < 2; ++k) {
      const std::uint64_t s = range[k] / n_int;
      half_limit[k] = n_int * s;
      half_inverse[k] = ((1ULL << 32) + s - 1) / s;
    }
  }
  void drop_pending() { has_pending = false; }

  inline std::uint64_t draw_index() {
    if (halves) {
      std::uint64_t out;
      fill(&out, 1);
      return out;
    }
    if (use_lattice == 0) return unif_index(n, bad_index);
    return cmrg_grid != 0 ? draw_cmrg() : draw_bits();
  }

 private:
  // w / stride for an accepted lattice value. Both are below 2^32 + 1, and
  // for 32-bit numerators the high half of w * ceil(2^64 / stride) is the
  // exact quotient (Lemire, Kaser and Kurz, "Faster remainder by direct
  // computation", 2019), so a multiplication replaces the 64-bit division
  // of every draw.
  inline std::uint64_t quotient(std::uint64_t w) const {
    if (stride_inverse == 0) return w;
    __extension__ typedef unsigned __int128 u128;
    return static_cast<std::uint64_t>((static_cast<u128>(stride_inverse) * w) >> 64);
  }

  // 2^64 as a double: the first value that no longer fits std::uint64_t.
  static constexpr double kTwo64 = 18446744073709551616.0;
  // Below 2^52 a non-negative double's truncation toward zero is its floor,
  // and an int64 conversion is one instruction where std::floor is several
  // on baseline x86-64.
  static constexpr double kTwo52 = 4503599627370496.0;

  // L'Ecuyer-CMRG returns j / 4294967088 for j = 1 .. 4294967087. The
  // output times 4294967088 is rounded half up to j, flagged when more than
  // 0.001 away, and w = j - 1; j = 0 wraps to 2^64 - 1 and is rejected.
  // cmrg_value() and bits_value() read one unif_rand() as a lattice value;
  // false for NaN or junk from a broken generator, which is then rejected.
  inline bool cmrg_value(std::uint64_t& w) {
    double x = unif_rand() * 4294967088.0;
    double y = x + 0.5;
    if (y >= 0.0 && y < kTwo52) {
      const std::int64_t j = static_cast<std::int64_t>(y);  // floor(y)
      if (std::fabs(x - static_cast<double>(j)) > 0.001) off_grid = true;
      w = static_cast<std::uint64_t>(j) - 1U;  // j = 0 wraps and is rejected
      return true;
    }
    double v = std::floor(y);
    if (std::fabs(x - v) > 0.001) off_grid = true;
    if (!(v >= 0.0 && v < kTwo64)) {
      off_grid = true;
      return false;
    }
    w = static_cast<std::uint64_t>(v) - 1U;
    return true;
  }

  inline std::uint64_t draw_cmrg() {
    for (std::uint64_t tries = 0; tries < kMaxRejections; ++tries) {
      std::uint64_t w;
      if (cmrg_value(w) && w < accept_limit) return quotient(w);
    }
    off_grid = true;
    return 0;
  }

  // 32-bit generators (Mersenne-Twister and others) return j / 2^32 for
  // j = 0 .. 2^32 - 1, R nudging j = 0 up to a tiny positive value: w is
  // the floor of the output times 2^32, flagged when not whole, except that
  // anything below 1 counts as 0.
  inline bool bits_value(std::uint64_t& w) {
    double x = unif_rand() * 4294967296.0;
    if (x >= 0.0 && x < kTwo52) {
      w = static_cast<std::uint64_t>(static_cast<std::int64_t>(x));  // floor(x)
      // An output below 2^-32 stands for lattice value 0.
      if (w != 0 && x != static_cast<double>(w)) off_grid = true;
      return true;
    }
    double v = std::floor(x);
    if (x != v && v != 0.0) off_grid = true;
    if (!(v >= 0.0 && v < kTwo64)) {
      off_grid = true;
      return false;
    }
    w = static_cast<std::uint64_t>(v);
    return true;
  }

  inline std::uint64_t draw_bits() {
    for (std::uint64_t tries = 0; tries < kMaxRejections; ++tries) {
      std::uint64_t w;
      if (bits_value(w) && w < accept_limit) return quotient(w);
    }
    off_grid = true;
    return 0;
  }

  // Halves mode's draws (see split_lattice()).
  inline std::uint64_t half_quotient(int k, std::uint64_t h) const {
    return (h * half_inverse[k]) >> 32;  // exact for 16-bit h and strides
  }

  template <bool Cmrg>
  void fill_halves(std::uint64_t* out, std::int64_t len) {
    std::int64_t i = 0;
    if (has_pending && len > 0) {
      has_pending = false;
      if (pending < half_limit[1]) out[i++] = half_quotient(1, pending);
    }
    std::uint64_t tries = 0;
    // With two free slots both candidates are written and the index moves
    // past the accepted ones: no branch on an acceptance.
    while (len - i >= 2) {
      if (++tries > kMaxRejections) break;
      std::uint64_t w;
      if (!(Cmrg ? cmrg_value(w) : bits_value(w))) continue;
      if (Cmrg && w >= 65535ULL * 65536ULL) continue;
      const std::uint64_t hi = w >> 16;
      const std::uint64_t lo = w & 0xffffU;
      const std::int64_t at = i;
      out[i] = half_quotient(0, hi);
      i += hi < half_limit[0];
      out[i] = half_quotient(1, lo);
      i += lo < half_limit[1];
      if (i != at) tries = 0;
    }
    while (i < len) {
      if (++tries > kMaxRejections) {
        off_grid = true;
        for (; i < len; ++i) out[i] = 0;
        return;
      }
      std::uint64_t w;
      if (!(Cmrg ? cmrg_value(w) : bits_value(w))) continue;
      if (Cmrg && w >= 65535ULL * 65536ULL) continue;
      const std::uint64_t hi = w >> 16;
      const std::uint64_t lo = w & 0xffffU;
      if (hi < half_limit[0]) {
        out[i++] = half_quotient(0, hi);
        tries = 0;
        if (i == len) {
          has_pending = true;
          pending = lo;
          return;
        }
      }
      if (lo < half_limit[1]) {
        out[i++] = half_quotient(1, lo);
        tries = 0;
      }
    }
  }

  template <int Mode>
  inline std::uint64_t draw_as() {
    if (Mode == 0) return unif_index(n, bad_index);
    return Mode == 2 ? draw_cmrg() : draw_bits();
  }

  template <int Mode>
  void fill_as(std::uint64_t* out, std::int64_t len) {
    for (std::int64_t i = 0; i < len; ++i) out[i] = draw_as<Mode>();
  }

 public:
  // out[0 .. len-1] = len successive draw_index() values; the mode is
  // looked at once per call instead of once per draw.
  void fill(std::uint64_t* out, std::int64_t len) {
    if (halves) {
      if (cmrg_grid != 0) {
        fill_halves<true>(out, len);
      } else {
        fill_halves<false>(out, len);
      }
    } else if (use_lattice == 0) {
      fill_as<0>(out, len);
    } else if (cmrg_grid != 0) {
      fill_as<2>(out, len);
    } else {
      fill_as<1>(out, len);
    }
  }
};

// chisq(d0) variates, 0 where d0 is 0 or infinite (no prior variance to
// draw). chisq(d0) is 2 Gamma(d0 / 2). For d0 >= 2 it is drawn by
// Marsaglia and Tsang's method ("A simple method for generating gamma
// variables", ACM TOMS 2000), exact for shape a >= 1: with d = a - 1/3 and
// c = 1 / sqrt(9 d), repeat x = norm_rand(), v = (1 + c x)^3 until v > 0
// and u = unif_rand() has u < 1 - 0.0331 x^4 or
// log(u) < x^2 / 2 + d (1 - v + log(v)); the gamma variate is d v. One
// normal and one uniform per draw nearly always, where R's rchisq() also
// pays for its own tests and logarithms. Below d0 = 2 (a < 1) R's
// rchisq() draws it. A broken generator (NaN, or outputs that never pass)
// gives NaN instead of hanging.
struct ChisqSampler {
  double d0, d, c;
  explicit ChisqSampler(double df)
      : d0(df), d(df / 2.0 - 1.0 / 3.0), c(1.0 / std::sqrt(9.0 * d)) {}

  inline double operator()() const {
    if (d0 == 0.0 || std::isinf(d0)) return 0.0;
    if (d0 < 2.0) return R::rchisq(d0);
    for (std::uint64_t tries = 0; tries < kMaxRejections; ++tries) {
      const double x = norm_rand();
      double v = 1.0 + c * x;
      if (std::isnan(v)) return v;
      if (v <= 0.0) continue;
      v = v * v * v;
      const double u = unif_rand();
      if (std::isnan(u)) return u;
      const double x2 = x * x;
      if (u < 1.0 - 0.0331 * x2 * x2) return 2.0 * d * v;
      if (std::log(u) < 0.5 * x2 + d * (1.0 - v + std::log(v))) return 2.0 * d * v;
    }
    return R_NaN;
  }
};

// A routine's sampler arguments, converted in this order.
struct SamplerMode {
  int use_lattice;
  int cmrg_grid;
  SamplerMode(SEXP use_lattice_, SEXP cmrg_grid_)
      : use_lattice(Rcpp::as<int>(use_lattice_)), cmrg_grid(Rcpp::as<int>(cmrg_grid_)) {}
};

// size uniform indices in 1 .. n, as sample.int(n, size, TRUE) draws them
// (sample.int mode) or by the lattice sampler.
extern "C" SEXP ct_sample_idx(SEXP n, SEXP size, SEXP use_lattice, SEXP cmrg_grid);

// The message of the pool-resampling routines for an off-lattice draw.
extern const char* const kOffGridMessage;

// Calls put(start, idx, len) for successive chunks of `count` draws of
// `sampler`: idx[0 .. len-1] are draws start .. start + len - 1, in order.
template <class Put>
inline void draw_in_chunks(IndexSampler& sampler, std::int64_t count, Put put) {
  std::uint64_t idx[kDrawChunk];
  for (std::int64_t start = 0; start < count; start += kDrawChunk) {
    const int len = static_cast<int>(count - start < kDrawChunk ? count - start : kDrawChunk);
    sampler.fill(idx, len);
    put(start, idx, len);
  }
}

// Cells drawn with replacement: out[m] = pool[draw m] * scale[m mod period]
// for m = 0 .. cells - 1, one draw per cell in cell order. With period =
// rows and a sample-major block, scale[m mod period] is the scale of the
// cell's feature.
// A `poll`, when given, hears of every chunk.
inline void draw_scaled(IndexSampler& sampler, const double* pool,
                        const double* scale, std::int64_t period,
                        std::int64_t cells, double* out, StopPoll* poll = nullptr) {
  std::int64_t f = 0;  // m mod period, without a division per cell
  draw_in_chunks(sampler, cells,
                 [&](std::int64_t start, const std::uint64_t* idx, int len) {
                   double* x = out + start;
                   for (int m = 0; m < len; ++m) {
                     x[m] = pool[idx[m]] * scale[f];
                     if (++f == period) f = 0;
                   }
                   if (poll != nullptr) (*poll)(len);
                 });
}

// The first `take` positions of a random permutation of 0 .. n-1, by the
// swap rule of sample.int(n): perm is set to 0 .. n-1; then for rounds
// r = n, n-1, ..., 1, u = R_unif_index(r), the round's position is
// perm[u], and perm[u] = perm[r - 1]. Positions of rounds 0 .. take-1 are
// handed to put(start, pos, len) chunk by chunk. All n rounds are drawn
// whatever `take` is, so the generator advances as for a full permutation;
// past `take` the swaps could change no position handed out, and are
// skipped. perm holds n entries; a draw out of range sets `bad`. A
// `poll`, when given, hears of every chunk of rounds.
template <class Put>
inline void shuffle_in_chunks(int* perm, std::int64_t n, std::int64_t take,
                              bool& bad, Put put, StopPoll* poll = nullptr) {
  for (std::int64_t p = 0; p < n; ++p) perm[p] = static_cast<int>(p);
  int pos[kDrawChunk];
  std::int64_t r = n;
  for (std::int64_t start = 0; start < take; start += kDrawChunk) {
    const int len = static_cast<int>(take - start < kDrawChunk ? take - start : kDrawChunk);
    for (int i = 0; i < len; ++i, --r) {
      const int u = static_cast<int>(unif_index(static_cast<double>(r), bad));
      pos[i] = perm[u];
      perm[u] = perm[r - 1];
    }
    put(start, pos, len);
    if (poll != nullptr) (*poll)(len);
  }
  if (poll == nullptr) {
    for (; r >= 1; --r) unif_index(static_cast<double>(r), bad);
    return;
  }
  while (r >= 1) {
    const std::int64_t stop = r > kDrawChunk ? r - kDrawChunk : 0;
    for (; r > stop; --r) unif_index(static_cast<double>(r), bad);
    (*poll)(kDrawChunk);
  }
}

// Cells drawn without replacement: out[m] = src[position m] *
// scale[m mod period] for m = 0 .. take-1, the positions those of
// shuffle_in_chunks over src[0 .. n-1].
inline void shuffle_scaled(int* perm, std::int64_t n, std::int64_t take,
                           const double* src, const double* scale,
                           int period, double* out, bool& bad, StopPoll* poll = nullptr) {
  int f = 0;  // m mod period, without a division per cell
  shuffle_in_chunks(perm, n, take, bad,
                    [&](std::int64_t start, const int* pos, int len) {
                      double* x = out + start;
                      for (int m = 0; m < len; ++m) {
                        x[m] = src[pos[m]] * scale[f];
                        if (++f == period) f = 0;
                      }
                    }, poll);
}

// Refuses, before any draw, a lattice-mode range beyond the lattice: no
// draw could ever be accepted.
void check_lattice_range(std::int64_t n, int use_lattice, int cmrg_grid,
                         const char* message);

// Raises the routine's error for a failed draw, off the lattice first. Call
// it after the RNG scope has been left, so that R keeps the generator state
// of every draw made.
void check_draws(const IndexSampler& sampler, const char* off_grid_message,
                 const char* bad_index_message);

#endif

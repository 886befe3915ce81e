// Uniform indices in [0, n) from R's generator, either through
// R_unif_index() (what sample.int() draws) or through the lattice sampler.
//
// The lattice sampler maps each unif_rand() output back to the integer
// lattice on which R's generators place it and turns the lattice value into
// an index by exact rejection:
//   - L'Ecuyer-CMRG returns j / 4294967088 for j = 1 .. 4294967087; the
//     output is rounded half up to j (tolerance 0.001) and w = j - 1, so
//     there are 4294967087 lattice values;
//   - 32-bit generators (Mersenne-Twister and others) return j / 2^32 for
//     j = 0 .. 2^32 - 1 (R nudges j = 0 to 2^-33, read back as 0); w = j.
// With stride = floor(grid_count / n), w is accepted when
// w < n * stride and mapped to w / stride, so each index receives exactly
// `stride` lattice values and the draw is exactly uniform. Every attempt
// consumes one unif_rand(); rejected attempts are redrawn.
#ifndef QUILLBROOK_SAMPLER_H
#define QUILLBROOK_SAMPLER_H

#include <Rcpp.h>

#include <cmath>
#include <cstdint>

// Lattice sizes of the two generator families.
const std::uint64_t kCmrgGridCount = 4294967087ULL;
const std::uint64_t kBitsGridCount = 4294967296ULL;

// Lattice values of a sound generator are rejected with probability below
// 1/2, so this many rejections in a row only happen when the generator is
// broken (a user-supplied one that repeats a rejected value, say). The
// draw then stops and counts as off the lattice instead of hanging R.
const std::uint64_t kMaxRejections = 1ULL << 20;

// Cells whose indices are drawn before the pool is read (see draw_group).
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
        bad_index(false) {}

  bool failed() const { return off_grid || bad_index; }

  inline std::uint64_t draw_index() {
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

  inline std::uint64_t draw_cmrg() {
    for (std::uint64_t tries = 0; tries < kMaxRejections; ++tries) {
      double x = unif_rand() * 4294967088.0;
      double y = x + 0.5;
      std::uint64_t w;
      if (y >= 0.0 && y < kTwo52) {
        const std::int64_t j = static_cast<std::int64_t>(y);  // floor(y)
        if (std::fabs(x - static_cast<double>(j)) > 0.001) off_grid = true;
        w = static_cast<std::uint64_t>(j) - 1U;  // j = 0 wraps and is rejected
      } else {
        double v = std::floor(y);
        if (std::fabs(x - v) > 0.001) off_grid = true;
        if (!(v >= 0.0 && v < kTwo64)) {  // NaN or junk from a broken generator
          off_grid = true;
          continue;
        }
        w = static_cast<std::uint64_t>(v) - 1U;
      }
      if (w < accept_limit) return quotient(w);
    }
    off_grid = true;
    return 0;
  }

  inline std::uint64_t draw_bits() {
    for (std::uint64_t tries = 0; tries < kMaxRejections; ++tries) {
      double x = unif_rand() * 4294967296.0;
      std::uint64_t w;
      if (x >= 0.0 && x < kTwo52) {
        w = static_cast<std::uint64_t>(static_cast<std::int64_t>(x));  // floor(x)
        // An output below 2^-32 stands for lattice value 0.
        if (w != 0 && x != static_cast<double>(w)) off_grid = true;
      } else {
        double v = std::floor(x);
        if (x != v && v != 0.0) off_grid = true;
        if (!(v >= 0.0 && v < kTwo64)) {
          off_grid = true;
          continue;
        }
        w = static_cast<std::uint64_t>(v);
      }
      if (w < accept_limit) return quotient(w);
    }
    off_grid = true;
    return 0;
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
    if (use_lattice == 0) {
      fill_as<0>(out, len);
    } else if (cmrg_grid != 0) {
      fill_as<2>(out, len);
    } else {
      fill_as<1>(out, len);
    }
  }
};

// The message of the pool-resampling routines for an off-lattice draw.
extern const char* const kOffGridMessage;

#endif

// In-place kernels on split re/im amplitude arrays. Each kernel is templated on
// the qubit count (N > 0 fixed at compile time, N == 0 read at run time) so the
// small cases the search runs unroll completely. The floating-point operations
// are written out one by one because their order decides the quantised results.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "circ/gate.h"
#include "core/quantize.h"

namespace vk::kern {

// 1/sqrt(2) as the nearest double.
inline constexpr double kC = 0.7071067811865476;
// Amplitudes with both parts below this are treated as zero by the phase rule.
inline constexpr double kTiny = 0x1.0p-24;

// quantize (x * 2^24 rounded half away from zero, saturated, NaN -> 0) without
// the libm call: below 2^52 the truncation i and the remainder f are exact, and
// truncating 2f (exact, in (-2, 2)) gives the rounding step away from zero
// exactly when |f| >= 0.5; everything else takes quantize itself.
inline std::int64_t quantize_fast(double x) {
  const double y = x * 16777216.0;
  if (std::fabs(y) < 4503599627370496.0) [[likely]] {
    const auto i = static_cast<std::int64_t>(y);
    const double f = y - static_cast<double>(i);
    return i + static_cast<std::int64_t>(f + f);
  }
  return quantize(x);
}
inline std::uint64_t quantize_bits_fast(double x) { return static_cast<std::uint64_t>(quantize_fast(x)); }

struct Op;
using OpFn = void (*)(double* re, double* im, unsigned n, const Op& op);

// One gate application resolved to its kernel: qubits in instruction order and,
// for the dense kernel, the column-major matrix.
struct Op {
  OpFn fn = nullptr;
  std::uint8_t q[3] = {0, 0, 0};
  const std::complex<double>* m = nullptr;
};

template <int N>
inline unsigned nq(unsigned n) {
  if constexpr (N > 0) return N;
  else return n;
}

inline std::size_t insert_zero(std::size_t i, unsigned q) {
  const std::size_t low = i & ((std::size_t{1} << q) - 1);
  return ((i >> q) << (q + 1)) | low;
}

// A qubit fixed at compile time (Q >= 0) or read at run time (Q < 0).
template <int Q>
inline unsigned qb(unsigned q) {
  if constexpr (Q >= 0) return Q;
  else return q;
}

// Calls f(a, b) for every index a with bit q clear and b = a with bit q set.
template <int N, int Q, class F>
inline void for_pairs(unsigned n, unsigned q, F&& f) {
  const std::size_t len = std::size_t{1} << nq<N>(n);
  const std::size_t s = std::size_t{1} << qb<Q>(q);
  for (std::size_t base = 0; base < len; base += 2 * s)
    for (std::size_t a = base; a < base + s; ++a) f(a, a + s);
}

// Calls f(a) for every index a with bits q0 and q1 clear (a zero bit inserted at
// the lower position first). Repeated qubits still stay inside the array.
template <int N, int Q0, int Q1, class F>
inline void for_quads(unsigned n, unsigned q0, unsigned q1, F&& f) {
  const unsigned nn = nq<N>(n);
  if (nn < 2) return;
  const unsigned lo = std::min(qb<Q0>(q0), qb<Q1>(q1)), hi = std::max(qb<Q0>(q0), qb<Q1>(q1));
  const std::size_t count = std::size_t{1} << (nn - 2);
  for (std::size_t i = 0; i < count; ++i) f(insert_zero(insert_zero(i, lo), hi));
}

// ---- the dedicated kernels ------------------------------------------------
// A one-qubit body acts on a pair of indices a, b that differ only in the
// qubit's bit (set in b); a two-qubit body on an index a with both bits clear,
// given the bits b0 (first qubit) and b1.
using OneBody = void (*)(double* re, double* im, std::size_t a, std::size_t b);
using TwoBody = void (*)(double* re, double* im, std::size_t a, std::size_t b0, std::size_t b1);

inline void body_x(double* re, double* im, std::size_t a, std::size_t b) {
  std::swap(re[a], re[b]);
  std::swap(im[a], im[b]);
}

inline void body_h(double* re, double* im, std::size_t a, std::size_t b) {
  const double ar = re[a], br = re[b], ai = im[a], bi = im[b];
  re[a] = (ar + br) * kC;
  re[b] = (ar - br) * kC;
  im[a] = (ai + bi) * kC;
  im[b] = (ai - bi) * kC;
}

inline void body_s(double* re, double* im, std::size_t, std::size_t b) {
  const double r = re[b], m = im[b];
  re[b] = r * 0.0 - m;
  im[b] = m * 0.0 + r;
}

inline void body_sdg(double* re, double* im, std::size_t, std::size_t b) {
  const double r = re[b], m = im[b];
  re[b] = r * -0.0 + m;
  im[b] = m * -0.0 - r;
}

inline void body_t(double* re, double* im, std::size_t, std::size_t b) {
  const double r = re[b] * kC, m = im[b] * kC;
  re[b] = r - m;
  im[b] = m + r;
}

inline void body_tdg(double* re, double* im, std::size_t, std::size_t b) {
  const double r = re[b] * kC, m = im[b] * kC;
  re[b] = r + m;
  im[b] = m - r;
}

inline void body_z(double* re, double* im, std::size_t, std::size_t b) {
  re[b] = -re[b];
  im[b] = -im[b];
}

inline void body_cx(double* re, double* im, std::size_t a, std::size_t b0, std::size_t b1) {
  std::swap(re[a + b0], re[(a + b0) | b1]);
  std::swap(im[a + b0], im[(a + b0) | b1]);
}

inline void body_swap(double* re, double* im, std::size_t a, std::size_t b0, std::size_t b1) {
  std::swap(re[a | b0], re[a | b1]);
  std::swap(im[a | b0], im[a | b1]);
}

// The gates with a dedicated kernel. Fast::count follows the last row of
// kFastKernels; adding a kernel is a body above, an enumerator and a row.
enum class Fast : std::uint8_t { none = 0, x, h, s, sdg, t, tdg, z, swap, cx, count };

struct FastKernel {
  Fast kind;
  Gate16 (*gate)();  // the catalogue gate it serves
  unsigned arity;
  OneBody one;  // arity 1
  TwoBody two;  // arity 2
};

// The one table of dedicated kernels: the dispatch (fast_fn), the lookup
// tables (FastTable, fast_kernel_of) and the test of every kernel against
// the dense kernel are built from it.
inline constexpr FastKernel kFastKernels[] = {
    {Fast::x, &gates::x, 1, &body_x, nullptr},    {Fast::h, &gates::h, 1, &body_h, nullptr},
    {Fast::s, &gates::s, 1, &body_s, nullptr},    {Fast::sdg, &gates::sdg, 1, &body_sdg, nullptr},
    {Fast::t, &gates::t, 1, &body_t, nullptr},    {Fast::tdg, &gates::tdg, 1, &body_tdg, nullptr},
    {Fast::z, &gates::z, 1, &body_z, nullptr},    {Fast::swap, &gates::swap, 2, nullptr, &body_swap},
    {Fast::cx, &gates::cx, 2, nullptr, &body_cx},
};
// Slots of the lookup tables, Fast::none included.
inline constexpr std::size_t kFastSlots = std::size(kFastKernels) + 1;

consteval bool fast_rows_follow_the_enum() {
  if (kFastSlots != static_cast<std::size_t>(Fast::count)) return false;
  for (std::size_t i = 0; i < std::size(kFastKernels); ++i) {
    const FastKernel& k = kFastKernels[i];
    if (static_cast<std::size_t>(k.kind) != i + 1 || (k.arity != 1 && k.arity != 2)) return false;
  }
  return true;
}
static_assert(fast_rows_follow_the_enum(), "kFastKernels must hold one row per Fast kind, in enum order");

inline constexpr const FastKernel& fast_kernel(Fast f) { return kFastKernels[static_cast<std::size_t>(f) - 1]; }
inline constexpr unsigned fast_arity(Fast f) { return fast_kernel(f).arity; }

template <int N, int Q, OneBody Body>
void k_one(double* re, double* im, unsigned n, const Op& op) {
  for_pairs<N, Q>(n, op.q[0], [&](std::size_t a, std::size_t b) { Body(re, im, a, b); });
}

template <int N, int Q0, int Q1, TwoBody Body>
void k_two(double* re, double* im, unsigned n, const Op& op) {
  const std::size_t b0 = std::size_t{1} << qb<Q0>(op.q[0]), b1 = std::size_t{1} << qb<Q1>(op.q[1]);
  for_quads<N, Q0, Q1>(n, op.q[0], op.q[1], [&](std::size_t a) { Body(re, im, a, b0, b1); });
}

// The kernel of row I, qubits fixed at compile time where Q0/Q1 >= 0.
template <int N, std::size_t I, int Q0 = -1, int Q1 = -1>
constexpr OpFn row_kernel() {
  constexpr FastKernel k = kFastKernels[I];
  if constexpr (k.arity == 1) {
    return &k_one<N, Q0, k.one>;
  } else {
    return &k_two<N, Q0, Q1, k.two>;
  }
}

// Dense K-qubit kernel: local index j has bit K-1-m equal to qubit q[m], so the
// first qubit is the most significant; new[r] = sum over c of M[r][c] * old[c],
// summed in column order.
template <int N, int K>
void k_dense(double* re, double* im, unsigned n, const Op& op) {
  constexpr unsigned D = 1u << K;
  const unsigned nn = nq<N>(n);
  if (nn < static_cast<unsigned>(K)) return;  // only with repeated qubits
  std::size_t off[D];
  for (unsigned j = 0; j < D; ++j) {
    std::size_t o = 0;
    for (int m = 0; m < K; ++m)
      if ((j >> (K - 1 - m)) & 1u) o |= std::size_t{1} << op.q[m];
    off[j] = o;
  }
  unsigned sorted[K];
  for (int m = 0; m < K; ++m) sorted[m] = op.q[m];
  std::sort(sorted, sorted + K);
  const std::complex<double>* M = op.m;  // column-major D x D
  const std::size_t count = std::size_t{1} << (nn - K);
  for (std::size_t g = 0; g < count; ++g) {
    std::size_t base = g;
    for (int m = 0; m < K; ++m) base = insert_zero(base, sorted[m]);
    double xr[D], xi[D];
    for (unsigned c = 0; c < D; ++c) {
      xr[c] = re[base | off[c]];
      xi[c] = im[base | off[c]];
    }
    double yr[D], yi[D];
    for (unsigned r = 0; r < D; ++r) {
      double ar = 0.0, ai = 0.0;
      for (unsigned c = 0; c < D; ++c) {
        const double mr = M[c * D + r].real(), mi = M[c * D + r].imag();
        ar = ar + (mr * xr[c] - mi * xi[c]);
        ai = ai + (mr * xi[c] + mi * xr[c]);
      }
      yr[r] = ar;
      yi[r] = ai;
    }
    for (unsigned r = 0; r < D; ++r) {
      re[base | off[r]] = yr[r];
      im[base | off[r]] = yi[r];
    }
  }
}

template <int N, std::size_t... I>
constexpr std::array<OpFn, kFastSlots> runtime_kernels(std::index_sequence<I...>) {
  return {nullptr, row_kernel<N, I>()...};
}

// The run-time-qubit kernel of each kind (nullptr for Fast::none).
template <int N>
inline constexpr std::array<OpFn, kFastSlots> kRuntimeKernels =
    runtime_kernels<N>(std::make_index_sequence<std::size(kFastKernels)>{});

template <int N>
inline OpFn fast_fn(Fast f) {
  return kRuntimeKernels<N>[static_cast<std::size_t>(f)];
}

// Kernels with the qubits fixed at compile time as well, for N > 0: every loop
// has constant bounds and indices. one[f][q], two[f][q0][q1] (a repeated qubit
// falls back to the run-time kernel).
template <int N>
struct FastTable {
  static_assert(N > 0 && N <= 8);
  OpFn one[kFastSlots][N] = {};
  OpFn two[kFastSlots][N][N] = {};

  FastTable() { fill(std::make_index_sequence<std::size(kFastKernels)>{}); }

 private:
  template <std::size_t... I>
  void fill(std::index_sequence<I...>) {
    (fill_row<I>(), ...);
  }
  template <std::size_t I>
  void fill_row() {
    if constexpr (kFastKernels[I].arity == 1) {
      fill_one<I>(std::make_integer_sequence<int, N>{});
    } else {
      fill_two<I>(std::make_integer_sequence<int, N * N>{});
    }
  }
  template <std::size_t I, int... Q>
  void fill_one(std::integer_sequence<int, Q...>) {
    ((one[I + 1][Q] = row_kernel<N, I, Q>()), ...);
  }
  template <std::size_t I, int P>
  static constexpr OpFn pair_kernel() {
    if constexpr (P / N != P % N) {
      return row_kernel<N, I, P / N, P % N>();
    } else {
      return row_kernel<N, I>();
    }
  }
  template <std::size_t I, int... P>
  void fill_two(std::integer_sequence<int, P...>) {
    ((two[I + 1][P / N][P % N] = pair_kernel<I, P>()), ...);
  }
};

template <int N>
inline const FastTable<N>& fast_table() {
  static const FastTable<N> table;
  return table;
}

// The kernel of a dedicated gate on qubits below n (q1 only for two-qubit gates).
template <int N>
inline OpFn fast_fn(Fast f, unsigned q0, unsigned q1) {
  if constexpr (N > 0) {
    const FastTable<N>& t = fast_table<N>();
    return fast_arity(f) == 1 ? t.one[int(f)][q0] : t.two[int(f)][q0][q1];
  } else {
    return fast_fn<N>(f);
  }
}

template <int N>
inline OpFn dense_fn(unsigned k) {
  switch (k) {
    case 1: return &k_dense<N, 1>;
    case 2: return &k_dense<N, 2>;
    case 3: return &k_dense<N, 3>;
    default: return nullptr;
  }
}

// Global phase rule: the factor that rotates the reference amplitude (amplitude
// 0, else the last one, else the normalised sum) onto the non-negative real
// axis, as conj(c)/|c| computed in the form sqrt(e) * (c.re/e, -c.im/e).
template <int N>
inline void phase_factor(const double* re, const double* im, unsigned n, double& fr, double& fi) {
  const std::size_t len = std::size_t{1} << nq<N>(n);
  double cr, ci;
  if (!(std::fabs(re[0]) < kTiny && std::fabs(im[0]) < kTiny)) {
    cr = re[0];
    ci = im[0];
  } else if (!(std::fabs(re[len - 1]) < kTiny && std::fabs(im[len - 1]) < kTiny)) {
    cr = re[len - 1];
    ci = im[len - 1];
  } else {
    double sr = 0.0, si = 0.0;
    for (std::size_t i = 0; i < len; ++i) {
      sr = sr + re[i];
      si = si + im[i];
    }
    const double mod = std::hypot(sr, si);
    cr = sr / mod;
    ci = si / mod;
  }
  const double e = cr * cr + ci * ci;
  const double se = std::sqrt(e);
  fr = se * (cr / e);
  fi = se * (-ci / e);
}

// Amplitude i after the phase rule (amplitude 0 loses its imaginary part).
inline void rotated(const double* re, const double* im, std::size_t i, double fr, double fi, double& ore, double& oim) {
  const double r = re[i], m = im[i];
  ore = r * fr - m * fi;
  oim = i == 0 ? 0.0 : r * fi + m * fr;
}

// Applies the phase rule in place, so states equal up to global phase become
// equal under quantize.
template <int N>
inline void normalize_arg(double* re, double* im, unsigned n) {
  const std::size_t len = std::size_t{1} << nq<N>(n);
  double fr, fi;
  phase_factor<N>(re, im, n, fr, fi);
  for (std::size_t i = 0; i < len; ++i) {
    const double r = re[i], m = im[i];
    re[i] = r * fr - m * fi;
    im[i] = r * fi + m * fr;
  }
  im[0] = 0.0;
}

}  // namespace vk::kern

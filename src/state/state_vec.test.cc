/*
 * Checks the state vector class and its kernels mostly by computing the same result a second,
 * slower way. The chain of trust runs upwards: full operators built from Kronecker products
 * validate the dense kernel, and the dense kernel then validates the dedicated gate kernels.
 * Equality and hashing work on amplitudes quantised in steps of 2^-24, so tests that care about
 * rounding compare raw components with a tolerance instead of using ==. Qubit 0 is the lowest bit
 * of an amplitude index throughout. Random inputs come from fixed seeds, apart from one check that
 * asks the system for fresh generators.
 */
#include "state/state_vec.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "core/abort.h"
#include "core/quantize.h"
#include "core/siphash13.h"
#include "core/testing.h"
#include "state/word_hash.h"

namespace vk {
namespace {

using C = std::complex<double>;

// The same seed gives the same state on each call, so a failure can be reproduced from the qubit
// count and seed alone.
StateVec random_state(unsigned n, std::uint64_t seed) {
  Rng rng({seed, 2, 3, 4});
  return StateVec::random(rng, n);
}

// The tolerance is absolute and applies to the real and imaginary parts separately. A length
// mismatch returns from this helper before the loop can index past the shorter state, but the
// calling test carries on.
void expect_close(const StateVec& a, const StateVec& b, double tol = 1e-12) {
  ASSERT_EQ(a.len(), b.len());
  for (std::size_t i = 0; i < a.len(); ++i) {
    EXPECT_NEAR(a.re()[i], b.re()[i], tol) << "re at " << i;
    EXPECT_NEAR(a.im()[i], b.im()[i], tol) << "im at " << i;
  }
}

// Every gate with a dedicated kernel, on every placement, agrees with the dense
// kernel on the catalogue matrix.
TEST(StateVecKernels, FastKernelsMatchDenseKernel) {
  for (unsigned n = 1; n <= 4; ++n) {
    const StateVec base = random_state(n, 100 + n);
    for (const kern::FastKernel& k : kern::kFastKernels) {
      const Gate16 g = k.gate();
      // Ties the table entry to the lookup. If the gate resolved to another kind, the comparison
      // below would not exercise this entry's kernel.
      ASSERT_EQ(fast_kernel_of(g), k.kind);
      for (std::uint8_t a = 0; a < n; ++a)
        for (std::uint8_t b = 0; b < (k.arity == 2 ? n : 1); ++b) {
          // Two-qubit gates need distinct qubits, so with n = 1 they have no placement and are
          // first compared at n = 2. For one-qubit gates b stays 0 and must not be skipped when a
          // is 0 too.
          if (k.arity == 2 && a == b) continue;
          StateVec fast = base, dense = base;
          const std::uint8_t qs[] = {a, b};
          // The span is cut to the arity, so a one-qubit gate sees just a and the filler b is
          // never passed on.
          const std::span<const std::uint8_t> qubits(qs, k.arity);
          fast.apply_gate(g, qubits);
          dense.apply_matrix(qubits, gate_matrix_ref(g));
          SCOPED_TRACE(gate_display_name(g) + " on " + std::to_string(a) + "," + std::to_string(b) + " of " +
                       std::to_string(n));
          expect_close(fast, dense);
        }
    }
  }
}

DenseMatrix matrix_from_rows(unsigned d, const std::vector<C>& rows) {
  DenseMatrix m;
  m.rows = m.cols = d;
  m.data.resize(d * d);
  for (unsigned r = 0; r < d; ++r)
    for (unsigned c = 0; c < d; ++c) m.at(r, c) = rows[r * d + c];
  return m;
}

// Row and column indices are split as high digit times db plus low digit, with a taking the high
// digit. Since qubit 0 is the low bit, kron(id2, 2, m2, 2) acts on qubit 0 and kron(m2, 2, id2, 2)
// on qubit 1.
std::vector<C> kron(const std::vector<C>& a, unsigned da, const std::vector<C>& b, unsigned db) {
  std::vector<C> out(da * db * da * db);
  const unsigned d = da * db;
  for (unsigned i = 0; i < da; ++i)
    for (unsigned j = 0; j < da; ++j)
      for (unsigned k = 0; k < db; ++k)
        for (unsigned l = 0; l < db; ++l) out[(i * db + k) * d + (j * db + l)] = a[i * da + j] * b[k * db + l];
  return out;
}

std::vector<C> matmul(const std::vector<C>& a, const std::vector<C>& b, unsigned d) {
  // The elements start at zero, which the accumulation below relies on.
  std::vector<C> out(d * d);
  for (unsigned i = 0; i < d; ++i)
    for (unsigned j = 0; j < d; ++j)
      for (unsigned k = 0; k < d; ++k) out[i * d + j] += a[i * d + k] * b[k * d + j];
  return out;
}

// The matrices are not unitary in general. That is enough here, because the tests compare plain
// matrix-vector products and a general matrix has no symmetry that could hide swapped indices.
std::vector<C> random_rows(unsigned d, std::uint64_t seed) {
  Rng rng({seed, 7, 7, 7});
  std::vector<C> m(d * d);
  for (auto& v : m) v = C(rng.next_f64() - 0.5, rng.next_f64() - 0.5);
  return m;
}

// Full operator U (row-major, basis index = amplitude index) applied to s.
StateVec apply_full(const StateVec& s, const std::vector<C>& u) {
  // u must hold d * d entries for this length. Results go to separate arrays so that later rows
  // still read the original amplitudes.
  const std::size_t d = s.len();
  std::vector<double> re(d), im(d);
  for (std::size_t i = 0; i < d; ++i) {
    C acc = 0;
    for (std::size_t j = 0; j < d; ++j) acc += u[i * d + j] * s.amplitude(j);
    re[i] = acc.real();
    im[i] = acc.imag();
  }
  // from_parts keeps the values unscaled, so the result of a non-unitary u can be compared
  // directly.
  return StateVec::from_parts(re, im);
}

// The first listed qubit is the most significant local bit: on two qubits,
// (1, 0) applies M itself, (0, 1) applies SWAP·M·SWAP; a one-qubit gate on
// qubit 0 is I ⊗ M, on qubit 1 M ⊗ I; on three qubits (2, 1, 0) is M itself.
TEST(StateVecKernels, DenseKernelMatchesKronProducts) {
  const std::vector<C> id2 = {1, 0, 0, 1};
  // Exchanges indices 1 and 2 and leaves 0 and 3 alone. It is its own inverse, so conjugating by
  // it is sw * M * sw.
  const std::vector<C> sw = {1, 0, 0, 0, 0, 0, 1, 0, 0, 1, 0, 0, 0, 0, 0, 1};
  const auto m2 = random_rows(2, 1), m4 = random_rows(4, 2), m8 = random_rows(8, 3);
  const StateVec s2 = random_state(2, 5), s3 = random_state(3, 6);
  struct Case {
    const char* name;
    const StateVec* state;
    std::vector<std::uint8_t> qubits;
    const std::vector<C>* m;
    // Side of m, which is 2 to the number of listed qubits. It can be smaller than the side of
    // full, which spans the whole state.
    unsigned d;
    std::vector<C> full;
  };
  std::vector<C> rev8(64);  // reverses the three bits of the index
  // Index 1 (001) goes to 4 (100) and 6 (110) goes to 3 (011). Reversing twice restores the index,
  // so rev8 also serves as its own inverse.
  for (unsigned i = 0; i < 8; ++i) rev8[i * 8 + (((i & 1) << 2) | (i & 2) | (i >> 2))] = 1;
  const Case cases[] = {
      {"1q on qubit 0", &s2, {0}, &m2, 2, kron(id2, 2, m2, 2)},
      {"1q on qubit 1", &s2, {1}, &m2, 2, kron(m2, 2, id2, 2)},
      {"2q on (1, 0)", &s2, {1, 0}, &m4, 4, m4},
      {"2q on (0, 1)", &s2, {0, 1}, &m4, 4, matmul(matmul(sw, m4, 4), sw, 4)},
      {"2q on (2, 0) of 3",
       &s3,
       {2, 0},
       &m4,
       4,
       // qubit 1 idle: conjugate I⊗M (acting on qubits 1, 0) by the swap of qubits 1 and 2
       [&] {
         std::vector<C> p(64);
         // Bit 0 stays while bits 1 and 2 trade places: index 2 (010) goes to 4 (100), and 5 (101)
         // goes to 3 (011). The matrix is its own inverse, hence p on both sides below.
         for (unsigned i = 0; i < 8; ++i) p[i * 8 + ((i & 1) | ((i & 2) << 1) | ((i & 4) >> 1))] = 1;
         return matmul(matmul(p, kron(id2, 2, m4, 4), 8), p, 8);
       }()},
      {"3q on (2, 1, 0)", &s3, {2, 1, 0}, &m8, 8, m8},
      {"3q on (0, 1, 2)", &s3, {0, 1, 2}, &m8, 8, matmul(matmul(rev8, m8, 8), rev8, 8)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share their input states, so the kernel works on a copy and the reference still
    // sees the original.
    StateVec got = *c.state;
    got.apply_matrix(c.qubits, matrix_from_rows(c.d, *c.m));
    expect_close(got, apply_full(*c.state, c.full));
  }
}

TEST(StateVecKernels, BasisStateExamples) {
  // cx(0, 1) maps |qubit 0 set> (index 1) to index 3.
  StateVec s = StateVec::from_parts({0, 1, 0, 0}, {0, 0, 0, 0});
  s.apply_instr(Instr32(gates::cx(), 0, 1));
  EXPECT_EQ(s, StateVec::from_parts({0, 0, 0, 1}, {0, 0, 0, 0}));

  // cy has no dedicated kernel; on (1, 0) qubit 1 is the control.
  const Gate16 cy = *lookup_by_display_name("cy");
  // Makes sure the call below exercises the path for gates without a dedicated kernel.
  ASSERT_EQ(fast_kernel_of(cy), kern::Fast::none);
  StateVec t = StateVec::from_parts({0, 0, 1, 0}, {0, 0, 0, 0});
  const std::uint8_t q10[] = {1, 0};
  t.apply_gate(cy, q10);
  // Index 2 has the control set and the target clear. Y takes |0> to i|1>, so the amplitude 1 at
  // index 2 becomes i at index 3.
  EXPECT_EQ(t, StateVec::from_parts({0, 0, 0, 0}, {0, 0, 0, 1}));

  // h twice restores the state up to rounding.
  StateVec r = random_state(3, 9), r2 = r;
  // A one-qubit instruction fills its second qubit slot with EMPTY_QUBIT.
  r2.apply_instr(Instr32(gates::h(), 2, EMPTY_QUBIT));
  r2.apply_instr(Instr32(gates::h(), 2, EMPTY_QUBIT));
  expect_close(r, r2, 1e-15);
}

TEST(StateVecKernels, ApplicationErrors) {
  StateVec s = StateVec::zeros(2);
  const std::uint8_t q2[] = {2}, q01[] = {0, 1}, q0[] = {0}, q0123[] = {0, 1, 2, 3};
  // abort_message returns the abort text, or "<no abort>" when the call returns normally. Checks
  // that only exclude "<no abort>" therefore accept any abort, whatever its wording.
  EXPECT_NE(abort_message([&] { s.apply_gate(gates::h(), q2); }).find("out of range"), std::string::npos);
  EXPECT_NE(abort_message([&] { s.apply_instr(Instr32(gates::cx(), 0, 5)); }).find("out of range"), std::string::npos);
  StateVec zero = StateVec::zeros(0);
  // A state of zero qubits still has one amplitude but no qubit to address, so even qubit 0 is out
  // of range.
  EXPECT_NE(abort_message([&] { zero.apply_gate(gates::x(), q0); }).find("out of range"), std::string::npos);
  // A dedicated kernel needs exactly its qubit count.
  EXPECT_NE(abort_message([&] { s.apply_gate(gates::h(), q01); }), "<no abort>");
  EXPECT_NE(abort_message([&] { s.apply_gate(gates::cx(), q0); }), "<no abort>");
  const DenseMatrix& cz = gate_matrix_ref(*lookup_by_display_name("cz"));
  // The number of listed qubits decides the expected shape: one qubit wants 2 by 2, so the 4 by 4
  // matrix is refused.
  EXPECT_EQ(abort_message([&] { s.apply_matrix(q0, cz); }),
            "assertion failed: matrix.nrows() == 2 && matrix.ncols() == 2");
  EXPECT_EQ(abort_message([&] { s.apply_matrix(q01, gate_matrix_ref(gates::h())); }),
            "assertion failed: matrix.nrows() == 4 && matrix.ncols() == 4");
  // The matrix does not fit four qubits either, yet the message names the qubit count, so that is
  // what gets reported.
  EXPECT_EQ(abort_message([&] { s.apply_matrix(q0123, cz); }), "Unsupported number of qubits: 4");
  EXPECT_EQ(abort_message([&] { s.apply_matrix({}, cz); }), "Unsupported number of qubits: 0");
  EXPECT_EQ(abort_message([&] { s.apply_instr(Instr32(*lookup_by_display_name("cz"), 0, 1)); }), "<no abort>");
  // Repeated qubits give no meaningful result but stay inside the array.
  StateVec big = random_state(3, 1);
  // No result is compared from here on; the calls only have to return. The swap below uses a state
  // of just two amplitudes, where an index computed for two distinct qubits would soon leave the
  // array.
  big.apply_instr(Instr32(gates::cx(), 2, 2));
  big.apply_instr(Instr32(*lookup_by_display_name("cz"), 2, 2));
  StateVec one = StateVec::zeros(1);
  one.apply_instr(Instr32(gates::swap(), 0, 0));
}

TEST(StateVec, ConstructionErrors) {
  EXPECT_EQ(abort_message([] { StateVec::from_parts({1, 0, 0}, {0, 0, 0}); }), "Length must be a power of 2");
  // Zero is not a power of two. The shortest valid state has length 1, which is zero qubits.
  EXPECT_EQ(abort_message([] { StateVec::from_parts({}, {}); }), "Length must be a power of 2");
  // Both lengths are powers of two, so only the mismatch can be the cause of the abort.
  const std::string mismatch = abort_message([] { StateVec::from_parts({1, 0}, {0}); });
  EXPECT_NE(mismatch.find("Real and imaginary parts must have the same length"), std::string::npos);
  EXPECT_NE(mismatch.find("left: 2"), std::string::npos);
  EXPECT_NE(mismatch.find("right: 1"), std::string::npos);
  Rng rng({1, 2, 3, 4});
  const std::string too_large = "Number of qubits too large, resulting in overflow for state vector size.";
  EXPECT_EQ(abort_message([] { StateVec::zeros(64); }), too_large);
  EXPECT_EQ(abort_message([&] { StateVec::random(rng, 64); }), too_large);
  EXPECT_EQ(abort_message([&] { StateVec::random_symmetric(rng, 100); }), too_large);
  // 2^62 still fits a 64-bit count, so the overflow abort does not apply. The doubles for one part
  // alone would take 2^65 bytes, so the request ends as an allocation failure.
  EXPECT_THROW(StateVec::zeros(62), std::bad_alloc);
  // Past the state limit: refused before any allocation, with a reason.
  for (const unsigned n : {kMaxStateQubits + 1, 40u, 63u}) {
    try {
      StateVec::random(rng, n);
      ADD_FAILURE() << n;
    } catch (const MemoryLimit& e) {
      EXPECT_NE(std::string(e.what()).find("A state vector of " + std::to_string(n) + " qubits"), std::string::npos);
    }
  }
}

TEST(StateVec, BasicsAndText) {
  const StateVec s = StateVec::from_parts({1, 0}, {0, 0});
  EXPECT_EQ(s.nqubits(), 1u);
  EXPECT_EQ(s.len(), 2u);
  EXPECT_TRUE(s.check());
  EXPECT_EQ(s.text(), "[1.0000, 0.0000]");
  // Each part is printed with four decimals. In the next case the 1e-9 parts round to zero and are
  // left out, which leaves a purely imaginary and a purely real entry.
  EXPECT_EQ(StateVec::from_parts({0.5}, {-0.5}).text(), "[0.5000-0.5000j]");
  EXPECT_EQ(StateVec::from_parts({1e-9, -0.25}, {0.75, 1e-9}).text(), "[0.7500j, -0.2500]");
  EXPECT_FALSE(StateVec().check());
  // The squared norm is 2, and check requires a normalised state.
  EXPECT_FALSE(StateVec::from_parts({1, 1}, {0, 0}).check());
  EXPECT_NE(abort_message([&] { s.amplitude(2); }).find("out of range"), std::string::npos);
  StateVec t = s;
  t.set_amplitude(1, C(0.5, -0.25));
  EXPECT_EQ(t.amplitude(1), C(0.5, -0.25));
  EXPECT_NE(abort_message([&] { t.set_amplitude(7, 1.0); }).find("out of range"), std::string::npos);
}

TEST(StateVec, NormalizeArgReferenceAmplitude) {
  // Amplitude 0 is zero: the last amplitude is the reference.
  StateVec s = StateVec::from_parts({0, 0}, {0, 1});
  // The reference is i, so the state is multiplied by -i and the last amplitude becomes exactly 1.
  s.normalize_arg();
  EXPECT_EQ(s.re()[0], 0.0);
  EXPECT_EQ(s.re()[1], 1.0);
  EXPECT_EQ(s.im()[1], 0.0);
  // Comparing with 0.0 would also accept -0.0, so the sign bit is tested separately.
  EXPECT_EQ(std::signbit(s.im()[0]), false);

  // First and last amplitudes below 2^-24: the phase of the sum is removed.
  StateVec u = StateVec::from_parts({0, 0, 0.6, 0}, {0, -0.8, 0, -0.0});
  u.normalize_arg();
  const C sum(0.6, -0.8);  // unit modulus
  // For a sum of modulus 1 the conjugate is the whole correction. Here -0.8i becomes 0.64-0.48i
  // and 0.6 becomes 0.36+0.48i, which add up to 1.
  const C f = std::conj(sum);
  EXPECT_NEAR(u.re()[1], (C(0, -0.8) * f).real(), 1e-15);
  EXPECT_NEAR(u.im()[1], (C(0, -0.8) * f).imag(), 1e-15);
  EXPECT_NEAR(u.re()[2], (C(0.6, 0) * f).real(), 1e-15);
  EXPECT_NEAR(u.im()[2], (C(0.6, 0) * f).imag(), 1e-15);
  EXPECT_EQ(u.im()[0], 0.0);
}

TEST(StateVec, GlobalPhaseInvariance) {
  for (unsigned n = 0; n <= 4; ++n) {
    const StateVec s = random_state(n, 40 + n);
    StateVec rotated = s;
    const C phase = std::polar(1.0, 2.1);
    for (std::size_t i = 0; i < s.len(); ++i) rotated.set_amplitude(i, s.amplitude(i) * phase);
    // Equality does not ignore the global phase; states match up to phase only after both have
    // gone through normalize_arg.
    EXPECT_FALSE(rotated == s);
    rotated.normalize_arg();
    StateVec again = s;
    again.normalize_arg();
    // The two states carry different rounding errors from the rotation. Quantised comparison
    // absorbs them.
    EXPECT_EQ(rotated, again);
    EXPECT_EQ(rotated.hash_value(), again.hash_value());
  }
}

TEST(StateVec, EqualityAndHashGoThroughQuantize) {
  // The neighbouring doubles differ far below one step: both scale by 2^24 to 4194304 after
  // rounding.
  const double a = 0.25, b = std::nextafter(0.25, 1.0);
  const StateVec s = StateVec::from_parts({a, 0}, {0, a});
  const StateVec t = StateVec::from_parts({b, 0}, {0, b});
  EXPECT_EQ(s, t);
  EXPECT_EQ(s.hash_value(), t.hash_value());
  // x * 2^24 crossing a half: 0.5 / 2^24 rounds up, just below it rounds down.
  const double half = 0.5 / 16777216.0;
  const StateVec u = StateVec::from_parts({half, 0}, {0, 0});
  const StateVec v = StateVec::from_parts({std::nextafter(half, 0.0), 0}, {0, 0});
  // The first real part quantises to 1 and the second to 0, although they are adjacent doubles.
  // Closeness alone therefore does not guarantee equality.
  EXPECT_FALSE(u == v);
  EXPECT_NE(u.hash_value(), v.hash_value());
  EXPECT_FALSE(StateVec::from_parts({1}, {0}) == StateVec::from_parts({1, 0}, {0, 0}));
}

TEST(StateVec, HashByteStream) {
  const StateVec s = StateVec::from_parts({1, -0.5}, {0, 0.25});
  std::vector<unsigned char> bytes;
  auto put = [&](std::uint64_t v) {
    for (int b = 0; b < 8; ++b) bytes.push_back(static_cast<unsigned char>(v >> (8 * b)));
  };
  // The stream is the length, the quantised real parts, the length again, then the quantised
  // imaginary parts. With a scale of 2^24, 1 becomes 16777216, -0.5 becomes -8388608 in two's
  // complement and 0.25 becomes 4194304.
  put(2);
  put(16777216);
  put(static_cast<std::uint64_t>(std::int64_t{-8388608}));
  put(2);
  put(0);
  put(4194304);
  EXPECT_EQ(s.hash_value(), siphash13(bytes.data(), bytes.size()));
  // Longer than the internal buffer.
  const StateVec big = random_state(7, 3);
  SipHasher13 h;
  h.write_u64(big.len());
  for (double x : big.re()) h.write_i64(quantize(x));
  h.write_u64(big.len());
  for (double x : big.im()) h.write_i64(quantize(x));
  EXPECT_EQ(big.hash_value(), h.finish());
}

TEST(StateVec, RandomStates) {
  Rng rng({11, 12, 13, 14});
  for (unsigned n = 0; n <= 5; ++n) {
    const StateVec s = StateVec::random(rng, n);
    EXPECT_EQ(s.len(), std::size_t{1} << n);
    EXPECT_TRUE(s.check());
    // Random states come with their phase already fixed: amplitude 0 is real and positive.
    EXPECT_EQ(s.im()[0], 0.0);
    EXPECT_GT(s.re()[0], 0.0);
    const StateVec sym = StateVec::random_symmetric(rng, n);
    EXPECT_TRUE(sym.check());
    EXPECT_EQ(sym.im()[0], 0.0);
    for (Permutation p : all_permutations(n)) {
      StateVec q = sym;
      q.permute_qubits(p);
      EXPECT_EQ(q, sym) << p.text();
    }
  }
  // Fresh generators give different states.
  Rng a = Rng::from_os(), b = Rng::from_os();
  EXPECT_FALSE(StateVec::random(a, 3) == StateVec::random(b, 3));
  // Reusing a state of another size gives the same state as a fresh one.
  StateVec reused = StateVec::zeros(4);
  for (const unsigned n : {2u, 5u, 0u}) {
    // Two generators with equal seeds are needed because each draw advances its generator. The
    // sizes shrink, grow and then drop to a single amplitude, so leftovers from the previous size
    // would show.
    Rng c({9, 8, 7, 6}), d({9, 8, 7, 6});
    reused.assign_random(c, n);
    EXPECT_EQ(reused, StateVec::random(d, n)) << n;
  }
}

TEST(StateVec, NormalizeScalesAndFixesPhase) {
  StateVec s = StateVec::from_parts({0, 3}, {-4, 0});
  // The amplitudes are -4i and 3 with norm 5. Scaling gives -0.8i and 0.6, and multiplying by i
  // makes the first one real: 0.8 and 0.6i.
  s.normalize();
  EXPECT_TRUE(s.check());
  EXPECT_EQ(s.im()[0], 0.0);
  EXPECT_NEAR(s.re()[0], 0.8, 1e-15);
  EXPECT_NEAR(s.re()[1], 0.0, 1e-15);
  EXPECT_NEAR(s.im()[1], 0.6, 1e-15);
}

TEST(StateVec, PermuteQubits) {
  StateVec s = StateVec::from_parts({0, 1, 0, 0}, {0, 0, 0, 0});
  s.permute_qubits(Permutation::from_values(std::vector<std::uint8_t>{1, 0}));
  EXPECT_EQ(s, StateVec::from_parts({0, 0, 1, 0}, {0, 0, 0, 0}));

  // Relabelling by p then by q is relabelling by q after p.
  const StateVec r = random_state(4, 77);
  const auto& perms = all_permutations(4);
  for (std::size_t i = 0; i < perms.size(); i += 5) {
    // Stepping by 5 through the 24 permutations gives five pairs taken from opposite ends of the
    // list. The indices i and 23 - i never coincide, so p and q differ.
    const Permutation p = perms[i], q = perms[perms.size() - 1 - i];
    StateVec a = r, b = r;
    a.permute_qubits(p);
    a.permute_qubits(q);
    b.permute_qubits(q.compose(p));
    EXPECT_EQ(a, b);
    // Qubit j goes to p[j]: amplitude 2^j lands on 2^p[j].
    StateVec c = r;
    c.permute_qubits(p);
    // Exact comparison is right here, since relabelling moves amplitudes without arithmetic.
    for (unsigned j = 0; j < 4; ++j) EXPECT_EQ(c.amplitude(std::size_t{1} << p[j]), r.amplitude(std::size_t{1} << j));
  }
  EXPECT_NE(abort_message([&] { StateVec(r).permute_qubits(Permutation::identity(3)); }), "<no abort>");
  // Entries must address the state's qubits.
  EXPECT_NE(abort_message([&] {
              // The permutation has the single entry a one-qubit state needs, so its length gives
              // no cause for refusal; the value 3 does.
              StateVec(random_state(1, 1)).permute_qubits(Permutation::from_values(std::vector<std::uint8_t>{3}));
            }),
            "<no abort>");
}

// The libm-free quantisation used on hot paths must agree with quantize
// everywhere, halves, saturation and NaN included.
TEST(StateKernels, FastQuantizeIsExact) {
  const double h = 1.0 / 16777216.0;
  // Ties at 0.5, 1.5 and 2.5 steps separate rounding away from zero from rounding to even. For
  // 0.49999999999999994 steps, adding 0.5 already rounds up to 1, which defeats a plain
  // add-and-floor. The large values sit around 2^39, where the scaled result reaches 2^63 and no
  // longer fits a signed 64-bit integer.
  std::vector<double> xs = {0.0,
                            -0.0,
                            0.5 * h,
                            -0.5 * h,
                            1.5 * h,
                            -1.5 * h,
                            2.5 * h,
                            -2.5 * h,
                            std::nextafter(0.5 * h, 0.0),
                            std::nextafter(0.5 * h, 1.0),
                            std::nextafter(-0.5 * h, 0.0),
                            0.49999999999999994 * h,
                            1.0,
                            -1.0,
                            0.7071067811865476,
                            268435456.0,
                            1e300,
                            -1e300,
                            std::ldexp(1.0, 28),
                            std::ldexp(1.0, 29) + 0.5,
                            std::ldexp(1.0, 39) - 1.0,
                            std::numeric_limits<double>::infinity(),
                            -std::numeric_limits<double>::infinity(),
                            std::numeric_limits<double>::quiet_NaN(),
                            std::numeric_limits<double>::denorm_min()};
  Rng rng({1, 2, 3, 5});
  for (int i = 0; i < 100000; ++i) {
    const double r = rng.next_f64() * 2.0 - 1.0;
    xs.push_back(r);
    // Values whose scaled form sits exactly on or next to a half.
    const double half = (std::floor(r * 16777216.0) + 0.5) * h;
    xs.push_back(half);
    xs.push_back(std::nextafter(half, 2.0));
    xs.push_back(std::nextafter(half, -2.0));
  }
  for (double x : xs) EXPECT_EQ(kern::quantize_fast(x), quantize(x)) << x;
}

TEST(StateKernels, WordHasherMatchesSipHasher) {
  // Length 0 tests finishing without input. The hash of a state takes two length words plus its
  // parts, so 66 and 514 match 5 and 8 qubits. At 66 words the byte count is 528, past 255, so the
  // length byte mixed in at the end wraps to 16.
  for (std::size_t len : {0, 1, 7, 66, 514}) {
    WordSipHasher w;
    SipHasher13 s;
    Rng rng({len, 1, 1, 1});
    for (std::size_t i = 0; i < len; ++i) {
      const std::uint64_t v = rng.next_u64();
      w.write(v);
      s.write_u64(v);
    }
    EXPECT_EQ(w.finish(), s.finish()) << len;
  }
}

}  // namespace
}  // namespace vk

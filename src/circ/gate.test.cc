/*
 * Exercises the gate registry through its public functions: catalogue contents, fingerprints,
 * deduplication, adjoints, batches and failures. The tests share one process-wide registry that is
 * never reset, so they compare its size with a value taken at their start instead of assuming a
 * fixed count. Only the catalogue ids 0 to 22 are written as constants. A test that expects the
 * registry to grow needs a matrix that nothing registered before it.
 */
#include "circ/gate.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/abort.h"
#include "core/quantize.h"
#include "core/siphash13.h"
#include "core/testing.h"

namespace vk {
namespace {

using C = std::complex<double>;

// Takes elements as they read on paper and stores them through at(), so the tests need not know
// the storage order. With two columns, k = 2 lands in row 1, column 0.
DenseMatrix matrix_from_rows(std::size_t rows, std::size_t cols, std::vector<C> row_major) {
  DenseMatrix m;
  m.rows = rows;
  m.cols = cols;
  m.data.resize(rows * cols);
  for (std::size_t k = 0; k < row_major.size(); ++k) m.at(k / cols, k % cols) = row_major[k];
  return m;
}

// The position in this list is the expected id, so the order must match that of registration.
const std::vector<std::string> kCatalogue = {"i",         "h",        "x",         "z",         "y",         "s",
                                             "sdg",       "t",        "tdg",       "cx",        "cz",        "cy",
                                             "cs",        "csdg",     "swap",      "t1/2",      "tdg1/2",    "rz(pi/3)",
                                             "rz(-pi/3)", "rz(pi/5)", "rz(-pi/5)", "rz(pi/16)", "rz(-pi/16)"};

TEST(GateRegistry, CatalogueNamesAndArity) {
  // A lower bound, because tests that ran earlier may have added gates.
  ASSERT_GE(registry_size(), 23u);
  for (Gate16 id = 0; id < 23; ++id) {
    EXPECT_EQ(gate_display_name(id), kCatalogue[id]);
    EXPECT_EQ(lookup_by_display_name(kCatalogue[id]), id);
    // Ids 9 to 14, cx to swap, are the 4x4 matrices; the others in the catalogue are 2x2.
    EXPECT_EQ(gate_arity(id), (id >= 9 && id <= 14) ? 2u : 1u) << kCatalogue[id];
  }
  EXPECT_EQ(gate_name(17), "rz");
  EXPECT_EQ(gate_params(17), std::vector<std::string>{"pi/3"});
  EXPECT_EQ(gate_debug(9), "Gate(9 -> cx)");
  EXPECT_EQ(gate_debug(17), "Gate(17 -> rz(pi/3))");
  EXPECT_EQ(gates::h(), 1);
  EXPECT_EQ(gates::x(), 2);
  EXPECT_EQ(gates::z(), 3);
  EXPECT_EQ(gates::s(), 5);
  EXPECT_EQ(gates::sdg(), 6);
  EXPECT_EQ(gates::t(), 7);
  EXPECT_EQ(gates::tdg(), 8);
  EXPECT_EQ(gates::cx(), 9);
  EXPECT_EQ(gates::swap(), 14);
}

TEST(GateRegistry, CatalogueMatricesAreStoredColumnMajor) {
  // Asymmetric matrices show whether rows and columns were swapped.
  const DenseMatrix y = gate_matrix(4);
  ASSERT_EQ(y.rows, 2u);
  // Column 0 of y is (0, i) and column 1 is (-i, 0). Row order would put -i second.
  EXPECT_EQ(y.data, (std::vector<C>{C(0, 0), C(0, 1), C(0, -1), C(0, 0)}));
  const DenseMatrix cy = gate_matrix(11);
  EXPECT_EQ(cy.at(2, 3), C(0, -1));
  EXPECT_EQ(cy.at(3, 2), C(0, 1));
  EXPECT_EQ(gate_matrix(7).at(1, 1), C(0.7071067811865476, 0.7071067811865476));
  EXPECT_EQ(gate_matrix(22).at(1, 1), C(0.9807852804032304, -0.19509032201612825));
  // Equal addresses show that both calls refer to the stored matrix and not to copies.
  EXPECT_EQ(&gate_matrix_ref(9), &gate_matrix_ref(9));
  EXPECT_EQ(gate_matrix_ref(9).data, gate_matrix(9).data);
}

TEST(GateRegistry, FingerprintByteStream) {
  const DenseMatrix x = gate_matrix(2);
  // Rebuilds the expected hash by hand: the two dimensions, then the real and imaginary part of
  // each entry. This pins the byte stream, not just the equality of two fingerprints.
  SipHasher13 h;
  h.write_u64(2);
  h.write_u64(2);
  // Column 0 top to bottom, then column 1: (0, 1) then (1, 0).
  for (double v : {0.0, 0.0, 1.0, 0.0, 1.0, 0.0, 0.0, 0.0}) h.write_i64(quantize(v));
  EXPECT_EQ(gate_fingerprint(x), h.finish());
}

TEST(GateRegistry, CatalogueAdjoints) {
  const std::pair<const char*, const char*> pairs[] = {{"s", "sdg"},
                                                       {"t", "tdg"},
                                                       {"cs", "csdg"},
                                                       {"t1/2", "tdg1/2"},
                                                       {"rz(pi/3)", "rz(-pi/3)"},
                                                       {"rz(pi/5)", "rz(-pi/5)"},
                                                       {"rz(pi/16)", "rz(-pi/16)"}};
  // Each adjoint asked for below is already in the catalogue, so the size must not change.
  const std::size_t before = registry_size();
  for (const auto& [a, b] : pairs) {
    const Gate16 ga = *lookup_by_display_name(a);
    const Gate16 gb = *lookup_by_display_name(b);
    EXPECT_EQ(gate_adjoint(ga), gb) << a;
    // The reverse is asked for separately, since finding the adjoint of ga stores nothing for gb.
    EXPECT_EQ(gate_adjoint(gb), ga) << b;
  }
  for (const char* self : {"i", "h", "x", "z", "y", "cx", "cz", "cy", "swap"}) {
    const Gate16 g = *lookup_by_display_name(self);
    EXPECT_EQ(gate_adjoint(g), g) << self;
    EXPECT_EQ(gate_adjoint(g), g) << self;  // cached answer agrees
  }
  EXPECT_EQ(registry_size(), before);
}

TEST(GateRegistry, DeduplicatesByFingerprint) {
  const std::size_t before = registry_size();
  // Every catalogue matrix registers to its own id under any name.
  for (Gate16 id = 0; id < 23; ++id) {
    EXPECT_EQ(register_gate("other", {"p"}, gate_matrix(id)), id);
  }
  // The new name is ignored: the matrix is that of x, so id 2 comes back.
  EXPECT_EQ(register_gate("myx", {}, matrix_from_rows(2, 2, {0, 1, 1, 0})), 2);
  // Offsets of 1e-9 disappear in quantisation, which gives the same fingerprint as exact zeros and
  // ones.
  EXPECT_EQ(register_gate("x_noisy", {}, matrix_from_rows(2, 2, {1e-9, 1 + 1e-9, 1 + 1e-9, 1e-9})), 2);
  EXPECT_EQ(gate_name(2), "x");
  EXPECT_EQ(registry_size(), before);
}

TEST(GateRegistry, ShapeChecks) {
  struct Case {
    std::size_t rows, cols;
    const char* message;
  };
  // The 3x4 case breaks both rules, and its message shows that the row count is tested before
  // squareness.
  const Case cases[] = {
      {3, 4, "Matrix must have a number of rows that is a power of two"},
      {0, 0, "Matrix must have a number of rows that is a power of two"},
      {3, 3, "Matrix must have a number of rows that is a power of two"},
      {2, 4, "Matrix must be squared"},
      {4, 2, "Matrix must be squared"},
  };
  const std::size_t before = registry_size();
  for (const auto& c : cases) {
    DenseMatrix m;
    m.rows = c.rows;
    m.cols = c.cols;
    m.data.assign(c.rows * c.cols, C(1, 0));
    EXPECT_EQ(abort_message([&] { register_gate("bad", {}, m); }), c.message) << c.rows << "x" << c.cols;
  }
  DenseMatrix torn;
  torn.rows = torn.cols = 2;
  // The declared shape 2x2 passes the shape check, but three elements instead of four make
  // gate_fingerprint abort before anything is added.
  torn.data.assign(3, C(1, 0));
  EXPECT_EQ(abort_message([&] { register_gate("bad", {}, torn); }), "Matrix data does not match its shape");
  EXPECT_EQ(registry_size(), before);
}

TEST(GateRegistry, ScalarGateHasArityZero) {
  // One row is 2 to the power 0, so the gate acts on no qubits. The entry 0.6 + 0.8i has modulus
  // 1.
  const Gate16 g = register_gate("phase_scalar", {}, matrix_from_rows(1, 1, {C(0.6, 0.8)}));
  EXPECT_GE(g, 23);
  EXPECT_EQ(gate_arity(g), 0u);
  EXPECT_EQ(gate_display_name(g), "phase_scalar");
}

TEST(GateRegistry, NewGateAdjointGetsDaggerName) {
  // Not self-adjoint, and its conjugate transpose is not registered yet.
  const DenseMatrix m = matrix_from_rows(2, 2, {C(0.6, 0), C(0, 0.8), C(0.8, 0), C(0, -0.6)});
  const Gate16 u = register_gate("u", {"a", "b"}, m);
  EXPECT_EQ(gate_display_name(u), "u(a, b)");
  const std::size_t before = registry_size();
  const Gate16 ud = gate_adjoint(u);
  EXPECT_EQ(registry_size(), before + 1);
  // Ids are positions, so the new gate's id equals the size before it was added.
  EXPECT_EQ(ud, before);
  EXPECT_EQ(gate_name(ud), "u\xE2\x80\xA0");
  EXPECT_EQ(gate_params(ud), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(gate_display_name(ud), "u\xE2\x80\xA0(a, b)");
  const DenseMatrix md = gate_matrix(ud);
  for (std::size_t r = 0; r < 2; ++r) {
    for (std::size_t c = 0; c < 2; ++c) EXPECT_EQ(md.at(r, c), std::conj(m.at(c, r)));
  }
  // The adjoint of the adjoint has u's matrix and is found by fingerprint, so no name with two
  // daggers is ever registered.
  EXPECT_EQ(gate_adjoint(ud), u);
  EXPECT_EQ(gate_adjoint(u), ud);
  EXPECT_EQ(registry_size(), before + 1);
}

TEST(GateRegistry, RegisterGatesFindsKnownMatricesAndCountsNewOnesOnce) {
  const DenseMatrix fresh = matrix_from_rows(2, 2, {C(0.28, 0), C(0, 0.96), C(0, 0.96), C(0.28, 0)});
  const DenseMatrix xm = matrix_from_rows(2, 2, {C(0, 0), C(1, 0), C(1, 0), C(0, 0)});
  const std::size_t before = registry_size();
  // Only one of the three specs adds an entry: "notx" is the matrix of x, and "w2" repeats that of
  // "w". The first name given to the new matrix is the one that stays.
  const std::vector<Gate16> ids = register_gates({{"w", {}, fresh}, {"notx", {}, xm}, {"w2", {}, fresh}});
  EXPECT_EQ(registry_size(), before + 1);
  EXPECT_EQ(ids, (std::vector<Gate16>{static_cast<Gate16>(before), gates::x(), static_cast<Gate16>(before)}));
  EXPECT_EQ(gate_name(ids[0]), "w");
  EXPECT_EQ(register_gate("again", {}, fresh), ids[0]);
  // A malformed matrix anywhere refuses the whole batch.
  const DenseMatrix other = matrix_from_rows(2, 2, {C(0.6, 0), C(0, 0.8), C(0, 0.8), C(0.6, 0)});
  DenseMatrix bad;
  bad.rows = 3;
  bad.cols = 3;
  bad.data.resize(9);
  // The valid spec comes first, so this would leave it registered if specs were checked and
  // appended one at a time.
  EXPECT_EQ(abort_message([&] { register_gates({{"ok", {}, other}, {"bad", {}, bad}}); }),
            "Matrix must have a number of rows that is a power of two");
  EXPECT_EQ(registry_size(), before + 1);
}

TEST(GateRegistry, ConcurrentAdjointRequestsAgree) {
  const DenseMatrix m = matrix_from_rows(2, 2, {C(0, 0.6), C(0.8, 0), C(0.8, 0), C(0, -0.6)});
  const Gate16 v = register_gate("v", {}, m);
  // Taken after v is registered, so that the growth measured below comes from the adjoint alone.
  const std::size_t before = registry_size();
  std::vector<Gate16> got(4);
  std::vector<std::thread> threads;
  // i is captured by value because the loop changes it while threads start. Each thread writes its
  // own element of a vector sized beforehand, so the writes do not collide.
  for (int i = 0; i < 4; ++i) threads.emplace_back([&, i] { got[i] = gate_adjoint(v); });
  for (auto& t : threads) t.join();
  for (Gate16 g : got) EXPECT_EQ(g, got[0]);
  // However the four calls interleave, the search and append under one lock let a single adjoint
  // in.
  EXPECT_EQ(registry_size(), before + 1);
}

TEST(GateRegistry, LookupIsExact) {
  EXPECT_EQ(lookup_by_display_name("rz(pi/3)"), 17);
  EXPECT_EQ(lookup_by_display_name("rz"), std::nullopt);
  // A trailing space, a different case or missing parameters all count as another name.
  EXPECT_EQ(lookup_by_display_name("rz(pi/3) "), std::nullopt);
  EXPECT_EQ(lookup_by_display_name("H"), std::nullopt);
  EXPECT_EQ(lookup_by_display_name(""), std::nullopt);
  // A later gate with a taken name is found only by its own display name.
  const Gate16 dup = register_gate("h", {}, matrix_from_rows(2, 2, {C(0, 1), 0, 0, C(0, 1)}));
  EXPECT_GT(dup, 22);
  EXPECT_EQ(lookup_by_display_name("h"), 1);
}

TEST(GateRegistry, OutOfRangeIdsAbort) {
  // Valid ids run from 0 to the size minus 1, so the size itself is the first one out of range.
  const auto bad = static_cast<Gate16>(registry_size());
  const std::vector<std::function<void()>> calls = {
      [=] { gate_arity(bad); },  [=] { gate_name(bad); },       [=] { gate_params(bad); },
      [=] { gate_matrix(bad); }, [=] { gate_matrix_ref(bad); }, [=] { gate_display_name(bad); },
      [=] { gate_debug(bad); },  [=] { gate_adjoint(bad); },    [] { gate_arity(0xFFFF); },
  };
  // Looks only for a part of the message, leaving the rest of its wording open.
  for (const auto& f : calls) EXPECT_NE(abort_message(f).find("out of range"), std::string::npos);
}

}  // namespace
}  // namespace vk

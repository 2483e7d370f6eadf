/*
 * Runs exact_classes on small hand-built collections and compares each result with a complete
 * expected value, covering the split, the dropped groups and the inputs that come back unchanged.
 */
#include "eccs/exact.h"

#include <gtest/gtest.h>

#include <vector>

namespace vk {
namespace {

using P = Permutation;

Instr32 h(std::uint8_t q) { return Instr32(gates::h(), q, EMPTY_QUBIT); }
Instr32 x(std::uint8_t q) { return Instr32(gates::x(), q, EMPTY_QUBIT); }
Instr32 cx(std::uint8_t a, std::uint8_t b) { return Instr32(gates::cx(), a, b); }
P perm(std::vector<std::uint8_t> v) { return P::from_values(v); }

TEST(ExactClasses, SplitsByPermutationInOrderOfFirstAppearance) {
  const P id = P::identity(2), sw = perm({1, 0});
  const ECCs e{{ECC{{Circ({x(0)}, id)}},  // one circuit: left out
                ECC{{Circ({cx(0, 1)}, sw), Circ({h(0)}, id), Circ({cx(1, 0)}, sw), Circ({x(1)}, id),
                     Circ({h(1)}, perm({1, 0}))}},
                ECC{{Circ({}, sw), Circ({h(0), h(0)}, id)}}},  // two groups of one: nothing
               2};
  // The swap permutation is met first in the second class, so its three circuits precede the two
  // identity ones.
  const ECCs want{
      {ECC{{Circ({cx(0, 1)}, id), Circ({cx(1, 0)}, id), Circ({h(1)}, id)}}, ECC{{Circ({h(0)}, id), Circ({x(1)}, id)}}},
      2};
  EXPECT_EQ(exact_classes(e), want);
}

TEST(ExactClasses, EmptyCollectionsAndQubitCountKept) {
  EXPECT_EQ(exact_classes(ECCs{{}, 3}), (ECCs{{}, 3}));
  // Both circuits already share the length 3 identity, so they form one group and the output
  // equals the input.
  const ECCs e{{ECC{{Circ({h(0), h(0)}, P::identity(3)), Circ({}, P::identity(3))}}}, 3};
  EXPECT_EQ(exact_classes(e), e);
}

}  // namespace
}  // namespace vk

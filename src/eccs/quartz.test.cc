/*
 * Checks the key traversal against a plain sort of the key texts, then pins the exact JSON text of
 * one small collection in all three styles.
 */
#include "eccs/quartz.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <string>
#include <vector>

namespace vk {
namespace {

std::string key(std::uint64_t k) {
  char buf[24];
  const auto end = std::to_chars(buf, buf + sizeof buf, k, 16).ptr;
  return std::string(buf, end) + "_0";
}

TEST(QuartzKeys, VisitedInByteOrderOfTheirText) {
  // The sizes sit around the points where the hex text changes shape: 10 is the first letter
  // digit, 16 the first two-digit index, 256 the first with three digits.
  for (const std::uint64_t n : {0u, 1u, 9u, 10u, 16u, 17u, 160u, 161u, 256u, 257u, 4097u, 5000u}) {
    std::vector<std::string> visited;
    for_each_in_key_order(n, [&](std::uint64_t k) { visited.push_back(key(k)); });
    std::vector<std::string> sorted = visited;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(visited, sorted) << n;
    // A skipped or repeated index would still leave the list sorted, so length and uniqueness are
    // checked as well.
    EXPECT_EQ(visited.size(), n);
    EXPECT_EQ(std::unique(sorted.begin(), sorted.end()), sorted.end()) << n;
  }
}

TEST(QuartzRuleSet, OneQubitCountPerGroupInBothForms) {
  const Instr32 h0(gates::h(), 0, EMPTY_QUBIT), cx01(gates::cx(), 0, 1);
  const Permutation id = Permutation::identity(2);
  // The circuits span 1, 1 and 2 qubits, the empty one counting as 1. Collection therefore
  // declares 1, 1, 2, while the other two styles declare 2 throughout.
  const ECCs e{{ECC{{Circ({}, id), Circ({h0, h0}, id), Circ({cx01, cx01}, id)}}}, 2};
  const std::string h = R"(["h",["Q0"],["Q0"]])", cx = R"(["cx",["Q0","Q1"],["Q0","Q1"]])";
  EXPECT_EQ(quartz_text(e),
            "[[[0],[0]],{\"0_0\":[[[1,0],[]],[[1,2],[" + h + "," + h + "]],[[2,2],[" + cx + "," + cx + "]]]}]");
  EXPECT_EQ(quartz_text(e, QuartzStyle::RuleSet),
            "[[[0],[0]],{\"0_0\":[[[2,0],[]],[[2,2],[" + h + "," + h + "]],[[2,2],[" + cx + "," + cx + "]]]}]");
  const std::string meta = R"(,["0_0"],[0.0,0.0]])";
  EXPECT_EQ(quartz_text(e, QuartzStyle::Legacy), "[[],{\"0_0\":[[[2,0,0,0" + meta + ",[]],[[2,0,0,2" + meta + ",[" + h +
                                                     "," + h + "]],[[2,0,0,2" + meta + ",[" + cx + "," + cx + "]]]}]");
}

}  // namespace
}  // namespace vk

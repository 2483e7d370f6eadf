/*
 * Checks the text, debug and hash forms of register arguments and instructions. Expected strings
 * are written out in full, so a change of spacing or punctuation fails here. The gates come from
 * the built-in catalogue, and the debug text therefore relies on cx having id 9.
 */
#include "circ/argument.h"

#include <gtest/gtest.h>

#include <string>

namespace vk {
namespace {

TEST(Argument, TextAndDebugForms) {
  const Argument q0{"q", 0};
  EXPECT_EQ(q0.text(), "q[0]");
  EXPECT_EQ(q0.debug(), R"(Argument { regid: "q", index: 0 })");
  // The largest 64-bit value shows that the index is printed unsigned and at full width.
  EXPECT_EQ((Argument{"c", 18446744073709551615ULL}.text()), "c[18446744073709551615]");
}

TEST(Argument, DebugEscapesTheRegisterName) {
  struct Case {
    std::string in;
    std::string want;
  };
  // The NUL case passes its length, since a string built from the bare literal would end at the
  // zero byte.
  const Case cases[] = {
      {"", R"("")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string("x\0y", 3), R"("x\0y")"},
      {"\x01\x1f\x7f", R"("\u{1}\u{1f}\u{7f}")"},
      {"\xc2\x85", R"("\u{85}")"},
      {"q\xe2\x80\xa0\xc3\xa9'", "\"q\xe2\x80\xa0\xc3\xa9'\""},  // printable non-ASCII and ' stay as they are
  };
  for (const auto& c : cases) EXPECT_EQ(debug_quoted(c.in), c.want) << c.in;
}

TEST(Instruction, TextAndDebugForms) {
  const Gate16 cx = gates::cx();
  Instruction i{{{"q", 0}, {"q", 1}}, {}, cx};
  EXPECT_EQ(i.text(), "cx q[0], q[1];");
  EXPECT_EQ(i.debug(), R"(Instruction { gate: Gate(9 -> cx), qargs: [Argument { regid: "q", index: 0 }, )"
                       R"(Argument { regid: "q", index: 1 }], cargs: [] })");
  i.cargs.push_back({"c", 0});
  EXPECT_EQ(i.text(), "cx q[0], q[1], c[0];");
  EXPECT_EQ((Instruction{{}, {{"c", 2}}, gates::h()}.text()), "h c[2];");
  // The space after the gate name stays even when no argument follows.
  EXPECT_EQ((Instruction{{}, {}, *lookup_by_display_name("rz(pi/3)")}.text()), "rz(pi/3) ;");
}

// The counts in the hash keep the split between qargs and cargs apart, and
// the 0xFF separator keeps regid and index apart.
TEST(Instruction, HashSeparatesFields) {
  const Gate16 cx = gates::cx();
  const Instruction a{{{"q", 0}}, {{"q", 1}}, cx};
  const Instruction b{{{"q", 0}, {"q", 1}}, {}, cx};
  EXPECT_NE(a.hash(), b.hash());
  EXPECT_NE(a, b);
  EXPECT_EQ(a.hash(), (Instruction{{{"q", 0}}, {{"q", 1}}, cx}.hash()));
  // Without the separator, the bytes of the first argument (71 01, then seven zeros) would be a
  // prefix of the second's.
  EXPECT_NE((Argument{"q", 1}.hash()), (Argument{"q\x01", 0}.hash()));
}

}  // namespace
}  // namespace vk

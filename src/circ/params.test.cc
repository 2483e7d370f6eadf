/*
 * Runs evaluate_param on fixed texts and checks everything a caller can observe: the exact double,
 * the kind of error and its message, the wording of a parse report, and the nesting limit from
 * both sides. Two tables drive the value and error cases through parameterised tests, while the
 * reports and the nesting limit have plain tests with their own loops. No state passes from one
 * case to another, so cases can be added or reordered freely.
 */
#include "circ/params.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

namespace vk {
namespace {

// Expected values such as PI / 3 are computed here in double arithmetic, so a case passes only if
// the evaluator rounds the same way at each step.
constexpr double PI = 3.141592653589793;
constexpr double INF = std::numeric_limits<double>::infinity();
const double NaN = std::numeric_limits<double>::quiet_NaN();

// Doubles are compared bit for bit (so -0.0 differs from 0.0); any NaN
// matches any NaN.
bool same_double(double a, double b) {
  // NaN is unequal even to itself and has many bit patterns, so it must be settled before the bits
  // are compared.
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
  // The == operator on doubles would accept 0.0 for -0.0, and the "-0" case could then not fail on
  // a lost sign.
  return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

struct ValueCase {
  std::string text;
  double want;
};

class EvaluatesTo : public ::testing::TestWithParam<ValueCase> {};

TEST_P(EvaluatesTo, BitExact) {
  const auto& c = GetParam();
  const ParamResult r = evaluate_param(c.text);
  // This has to be an ASSERT: on an error result the r.value() below would throw instead of
  // reporting the text that failed.
  ASSERT_TRUE(r.has_value()) << "'" << c.text << "' failed: " << r.error().message();
  EXPECT_TRUE(same_double(r.value(), c.want)) << "'" << c.text << "': got " << r.value() << ", want " << c.want;
}

// Several rows fix choices that differ from common convention. Powers group from the left, so
// "2^3^2" is (2^3)^2 = 64, not 2^9 = 512. Unary minus binds tighter than the power, so "-2^2" is
// (-2)^2 = 4. There is no exponent notation, so "1e5" stops after the 1, and "007" stops after its
// first zero. A 1 followed by 400 zeros exceeds the double range and becomes infinity, while 1 in
// the 401st decimal place underflows to 0.
INSTANTIATE_TEST_SUITE_P(
    Params, EvaluatesTo,
    ::testing::Values(
        // constants, numbers and the usual operators
        ValueCase{"pi", PI}, ValueCase{"pi/3", PI / 3}, ValueCase{"-pi/3", -(PI / 3)}, ValueCase{"pi/16", PI / 16},
        ValueCase{"0.1+0.2", 0.1 + 0.2}, ValueCase{"1.", 1.0}, ValueCase{"0.5", 0.5}, ValueCase{"3.", 3.0},
        ValueCase{"0", 0.0}, ValueCase{"123456789012345678901234567890", 123456789012345678901234567890.0},
        ValueCase{std::string("1") + std::string(400, '0'), INF},
        ValueCase{std::string("0.") + std::string(400, '0') + "1", 0.0},
        // precedence and associativity
        ValueCase{"(1+2)*3", 9}, ValueCase{"1+2*3", 7}, ValueCase{"8-2-1", 5}, ValueCase{"8/2/2", 2},
        ValueCase{"2^3^2", 64}, ValueCase{"-2^2", 4}, ValueCase{"2^-1", 0.5}, ValueCase{"--2", 2}, ValueCase{"1--2", 3},
        ValueCase{"2*-pi", -2 * PI}, ValueCase{"9^0.5", 3},
        // whitespace between elements, before the expression and after it
        ValueCase{"2*pi", 2 * PI}, ValueCase{"2 * pi", 2 * PI}, ValueCase{"  2*pi", 2 * PI}, ValueCase{"2*pi ", 2 * PI},
        ValueCase{"\t(\n1 +\r2 ) ^ 2", 9}, ValueCase{"- 2", -2}, ValueCase{"sqrt ( 4 )", 2}, ValueCase{"1 + 2 + 3", 6},
        ValueCase{"2 ^ 2 ^ 2", 16},
        // functions
        ValueCase{"sqrt(2)/2", 0.7071067811865476}, ValueCase{"exp(1)", 2.718281828459045}, ValueCase{"cos(pi)", -1},
        ValueCase{"sin(pi)", std::sin(PI)}, ValueCase{"tan(pi/4)", std::tan(PI / 4)},
        ValueCase{"ln(exp(2))", std::log(std::exp(2.0))}, ValueCase{"sin(-pi/2)", -1},
        // IEEE results outside the domains, and a NaN divisor
        ValueCase{"ln(0)", -INF}, ValueCase{"sqrt(0-1)", NaN}, ValueCase{"ln(0-1)", NaN}, ValueCase{"1/sqrt(0-1)", NaN},
        ValueCase{"-0", -0.0},
        // only the longest expression prefix counts
        ValueCase{"pi/2)", PI / 2}, ValueCase{"2*", 2}, ValueCase{"1 2", 1}, ValueCase{"2^", 2}, ValueCase{"1e5", 1},
        ValueCase{"007", 0}, ValueCase{"1.5.2", 1.5}, ValueCase{"1+", 1}, ValueCase{"pi pi", PI},
        ValueCase{"2 # comment", 2}));

// Rows of kind Parse leave message empty; the wording of those reports is covered by
// PositionAndExpectedRules below.
struct ErrorCase {
  std::string text;
  ParamError::Kind kind;
  std::string message;  // checked only for DivisionByZero and Unbound
};

class FailsWith : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(FailsWith, KindAndMessage) {
  const auto& c = GetParam();
  const ParamResult r = evaluate_param(c.text);
  // The value is read only when the assertion fails, which is when the result does hold a double.
  ASSERT_FALSE(r.has_value()) << "'" << c.text << "' gave " << r.value();
  EXPECT_EQ(r.error().kind, c.kind) << c.text << ": " << r.error().message();
  // A parse report is never empty, so comparing it with the empty message of a Parse row would
  // fail.
  if (c.kind != ParamError::Kind::Parse) {
    EXPECT_EQ(r.error().message(), c.message) << c.text;
  }
}

using K = ParamError::Kind;
// "sin(1" is unbound rather than a parse error: without the closing parenthesis the longest prefix
// that parses is the identifier sin. "(1" has no such shorter prefix and fails to parse. "1/-0"
// divides by -0.0, which counts as zero. "1/0/theta" groups as (1/0)/theta, so the division fails
// before theta is looked up, whereas in "theta/0" the left operand fails first.
INSTANTIATE_TEST_SUITE_P(
    Params, FailsWith,
    ::testing::Values(
        ErrorCase{"", K::Parse, ""}, ErrorCase{"   ", K::Parse, ""}, ErrorCase{".5", K::Parse, ""},
        ErrorCase{"Pi", K::Parse, ""}, ErrorCase{"*2", K::Parse, ""}, ErrorCase{"+1", K::Parse, ""},
        ErrorCase{"-", K::Parse, ""}, ErrorCase{"(1", K::Parse, ""}, ErrorCase{"()", K::Parse, ""},
        ErrorCase{"_x", K::Parse, ""}, ErrorCase{"0/0", K::DivisionByZero, "DivisionByZero"},
        ErrorCase{"1/(0-0)", K::DivisionByZero, "DivisionByZero"},
        ErrorCase{"1/-0", K::DivisionByZero, "DivisionByZero"},
        ErrorCase{"pi/(1-1)", K::DivisionByZero, "DivisionByZero"},
        ErrorCase{"1/0.0", K::DivisionByZero, "DivisionByZero"},
        // a divisor that underflows to zero is still zero
        ErrorCase{std::string("1/0.") + std::string(400, '0') + "1", K::DivisionByZero, "DivisionByZero"},
        ErrorCase{"theta", K::Unbound, "theta"}, ErrorCase{"2*theta_1", K::Unbound, "theta_1"},
        ErrorCase{"pI", K::Unbound, "pI"}, ErrorCase{"pi2", K::Unbound, "pi2"},
        // function names without their parenthesised argument are identifiers
        ErrorCase{"sin", K::Unbound, "sin"}, ErrorCase{"sinx", K::Unbound, "sinx"}, ErrorCase{"exp", K::Unbound, "exp"},
        ErrorCase{"sin(1", K::Unbound, "sin"}, ErrorCase{"sqrt(x)", K::Unbound, "x"},
        // the first failure in evaluation order wins
        ErrorCase{"theta+1/0", K::Unbound, "theta"}, ErrorCase{"1/0+theta", K::DivisionByZero, "DivisionByZero"},
        ErrorCase{"1/0/theta", K::DivisionByZero, "DivisionByZero"}, ErrorCase{"theta/0", K::Unbound, "theta"}));

// The parser's report names the position of the furthest failure and the
// rules (and literal characters) that could have continued the text there.
TEST(ParamParseReport, PositionAndExpectedRules) {
  struct Case {
    std::string text;
    std::string report;
  };
  const Case cases[] = {
      {"", R"r(1:1: expected one of real, nninteger, "(", unary_op, "-", id; found end of input)r"},
      {"*2", R"r(1:1: expected one of real, nninteger, "(", unary_op, "-", id; found "*")r"},
      {"  Pi", R"r(1:3: expected one of real, nninteger, "(", unary_op, "-", id; found "P")r"},
      {"-", R"r(1:2: expected one of real, nninteger, "(", unary_op, "-", id; found end of input)r"},
      {"(1", R"r(1:3: expected one of "^", mul, plus, ")"; found end of input)r"},
      {"(1 ]", R"r(1:4: expected one of "^", mul, plus, ")"; found "]")r"},
      {"\n\n (\x01", R"r(3:3: expected one of real, nninteger, "(", unary_op, "-", id; found "\x01")r"},
      {"\xc3\xa9", "1:1: expected one of real, nninteger, \"(\", unary_op, \"-\", id; found \"\xc3\xa9\""},
      {"(\xc3\xa9", "1:2: expected one of real, nninteger, \"(\", unary_op, \"-\", id; found \"\xc3\xa9\""},
      {"(\xff", R"r(1:2: expected one of real, nninteger, "(", unary_op, "-", id; found "\xff")r"},
      {"(\"", R"r(1:2: expected one of real, nninteger, "(", unary_op, "-", id; found "\"")r"},
  };
  for (const auto& c : cases) {
    const ParamResult r = evaluate_param(c.text);
    // Stops before r.error(), which would throw if the text had unexpectedly given a value.
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().kind, ParamError::Kind::Parse) << c.text;
    EXPECT_EQ(r.error().message(), c.report) << c.text;
  }
}

// Nesting is bounded so that hostile input cannot overflow the stack; the
// bound itself is far beyond any real parameter.
TEST(ParamNesting, DeepInputFailsCleanly) {
  // Taken from the constant, so the cases on both sides of the limit move with it.
  const std::size_t n = MAX_PARAM_NESTING;
  // Builds balanced groups around a 1: nested(2) is "((1))".
  const auto nested = [](std::size_t depth) { return std::string(depth, '(') + "1" + std::string(depth, ')'); };
  // Each text uses exactly n levels. Every minus flips the sign, so the result is 2 for an even n
  // such as 256 and -2 for an odd one. The sqrt call takes one level itself, which leaves n - 1
  // for the groups inside it.
  const struct {
    std::string text;
    double want;
  } deepest[] = {
      {nested(n), 1}, {std::string(n, '-') + "2", n % 2 ? -2 : 2}, {std::string("sqrt(") + nested(n - 1) + ")", 1}};
  for (const auto& c : deepest) {
    const ParamResult r = evaluate_param(c.text);
    // Prints the length instead of the text, which would be hundreds of characters long.
    ASSERT_TRUE(r.has_value()) << c.text.size() << ": " << r.error().message();
    EXPECT_EQ(r.value(), c.want);
  }
  // Three of the texts go one level past the limit, by groups, by minus signs and by a call around
  // n groups. The two with a million characters would need far deeper recursion if the limit were
  // applied only after parsing.
  for (const std::string& text : {nested(n + 1), std::string(n + 1, '-') + "2", std::string(1000000, '('),
                                  std::string(1000000, '-'), std::string("sqrt(") + nested(n) + ")"}) {
    const ParamResult r = evaluate_param(text);
    ASSERT_FALSE(r.has_value()) << text.size();
    EXPECT_EQ(r.error().kind, ParamError::Kind::Parse);
    // The kind alone proves little here, since a million open parentheses are a syntax error
    // anyway; the wording shows that the limit was what stopped the parse.
    EXPECT_NE(r.error().message().find("nested more than"), std::string::npos) << r.error().message();
  }
}

}  // namespace
}  // namespace vk

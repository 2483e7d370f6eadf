// Gate parameters are kept as text ("pi/3", "-pi/16"); evaluate_param turns
// one such text into a double on request. The text is parsed with a small
// PEG grammar (see params.cc) and the parse tree is evaluated recursively.
// The only bound name is "pi".
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "circ/gate.h"

namespace vk {

struct ParamError {
  enum class Kind { Parse, DivisionByZero, Unbound };

  Kind kind;
  // Parse: the parser's report (position and what was expected there);
  // Unbound: the identifier; DivisionByZero: empty.
  std::string detail;

  // The text shown to users: the report, "DivisionByZero", or the identifier.
  std::string message() const;

  friend bool operator==(const ParamError&, const ParamError&) = default;
};

// A double or the error that stopped the evaluation.
class ParamResult {
 public:
  ParamResult(double value) : v_(value) {}
  ParamResult(ParamError error) : v_(std::move(error)) {}

  bool has_value() const { return std::holds_alternative<double>(v_); }
  explicit operator bool() const { return has_value(); }
  // Both accessors require the matching alternative (std::get checks it).
  double value() const { return std::get<double>(v_); }
  const ParamError& error() const { return std::get<ParamError>(v_); }

 private:
  std::variant<double, ParamError> v_;
};

// Parenthesised groups, function calls and unary minus may be nested at most
// this many levels deep; deeper input is a parse failure rather than a stack
// overflow.
inline constexpr std::size_t MAX_PARAM_NESTING = 256;

ParamResult evaluate_param(std::string_view text);

// The gate's parameters evaluated in order; the first that fails throws
// ValueFailure with the evaluation's message.
std::vector<double> evaluate_gate_params(Gate16 gate);

}  // namespace vk

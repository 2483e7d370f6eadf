// Register-style instructions for Python users who describe circuits the way
// circuit text formats do: a gate applied to register positions such as q[0],
// with optional classical arguments such as c[2]. Plain data with text forms,
// equality and stable hashes; nothing in the search or the prover uses them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "circ/gate.h"
#include "core/siphash13.h"

namespace vk {

struct Argument {
  std::string regid;
  std::uint64_t index = 0;

  // "q[0]"
  std::string text() const;
  // Argument { regid: "q", index: 0 }
  std::string debug() const;
  // The regid's UTF-8 bytes, one byte 0xFF, the index as u64 little-endian.
  void hash_into(SipHasher13& h) const;
  std::uint64_t hash() const;

  friend bool operator==(const Argument&, const Argument&) = default;
};

struct Instruction {
  std::vector<Argument> qargs;
  std::vector<Argument> cargs;
  Gate16 gate = 0;

  // "cx q[0], q[1], c[0];" and, without arguments, "h ;"
  std::string text() const;
  // Instruction { gate: Gate(9 -> cx), qargs: [Argument { ... }, ...], cargs: [] }
  std::string debug() const;
  // Gate id as u16, then for qargs and cargs in turn: the count as u64 and
  // each argument's bytes.
  std::uint64_t hash() const;

  friend bool operator==(const Instruction&, const Instruction&) = default;
};

// A double-quoted string with quotes, backslashes and control characters
// escaped, as debug texts show names.
std::string debug_quoted(std::string_view s);

// gate(a, b, ...) with register arguments: the first arity arguments are
// quantum, the rest classical. Fewer than arity aborts ("Too few register
// arguments for gate NAME: the length is L but the gate needs A").
Instruction call_with_arguments(Gate16 gate, std::vector<Argument> args);

}  // namespace vk

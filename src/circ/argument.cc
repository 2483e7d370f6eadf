/*
 * Builds the text, debug and hash forms of register arguments and instructions, and splits a flat
 * argument list into quantum and classical parts by the gate's arity. The instruction forms are
 * put together from the argument forms, with the gate's name fetched from the registry by id.
 * Hashes are fed field by field into one SipHasher13, so the order of the writes is part of the
 * result.
 */
#include "circ/argument.h"

#include "core/abort.h"

namespace vk {

namespace {

// Digits come out lowest first, so they are buffered and copied in reverse: 0x1f stores 'f', then
// '1', and appends "1f". The do-while makes zero yield "0".
void append_hex(std::string& out, unsigned v) {
  static constexpr char digits[] = "0123456789abcdef";
  char buf[8];
  int n = 0;
  do {
    buf[n++] = digits[v & 15];
    v >>= 4;
  } while (v != 0);
  while (n > 0) out += buf[--n];
}

void hash_list(SipHasher13& h, const std::vector<Argument>& args) {
  h.write_u64(args.size());
  for (const Argument& a : args) a.hash_into(h);
}

void append_debug_list(std::string& out, const std::vector<Argument>& args) {
  out += '[';
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i != 0) out += ", ";
    out += args[i].debug();
  }
  out += ']';
}

}  // namespace

std::string debug_quoted(std::string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\0': out += "\\0"; continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7F) {
      out += "\\u{";
      append_hex(out, c);
      out += '}';
    } else if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) < 0xA0) {
      // U+0080..U+009F, the second block of control characters.
      out += "\\u{";
      append_hex(out, static_cast<unsigned char>(s[i + 1]));
      out += '}';
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

std::string Argument::text() const { return regid + "[" + std::to_string(index) + "]"; }

std::string Argument::debug() const {
  return "Argument { regid: " + debug_quoted(regid) + ", index: " + std::to_string(index) + " }";
}

void Argument::hash_into(SipHasher13& h) const {
  h.write_str(regid);
  // 0xFF does not occur in valid UTF-8, so no byte of a regid can pass for the separator.
  h.write_u8(0xFF);
  h.write_u64(index);
}

std::uint64_t Argument::hash() const {
  SipHasher13 h;
  hash_into(h);
  return h.finish();
}

std::string Instruction::text() const {
  std::string out = gate_display_name(gate);
  out += ' ';
  bool first = true;
  // One flag spans both lists, so a comma also joins the last quantum argument to the first
  // classical one.
  for (const auto* list : {&qargs, &cargs}) {
    for (const Argument& a : *list) {
      if (!first) out += ", ";
      first = false;
      out += a.text();
    }
  }
  out += ';';
  return out;
}

std::string Instruction::debug() const {
  std::string out = "Instruction { gate: " + gate_debug(gate) + ", qargs: ";
  append_debug_list(out, qargs);
  out += ", cargs: ";
  append_debug_list(out, cargs);
  out += " }";
  return out;
}

std::uint64_t Instruction::hash() const {
  SipHasher13 h;
  h.write_u16(gate);
  hash_list(h, qargs);
  hash_list(h, cargs);
  return h.finish();
}

Instruction call_with_arguments(Gate16 gate, std::vector<Argument> args) {
  const unsigned arity = gate_arity(gate);
  if (args.size() < arity) {
    abort_with("Too few register arguments for gate " + gate_display_name(gate) + ": the length is " +
               std::to_string(args.size()) + " but the gate needs " + std::to_string(arity));
  }
  Instruction i;
  i.gate = gate;
  // The classical tail is copied out before resize drops it. For cx with three arguments, two stay
  // in qargs and one goes to cargs.
  i.cargs.assign(args.begin() + arity, args.end());
  args.resize(arity);
  i.qargs = std::move(args);
  return i;
}

}  // namespace vk

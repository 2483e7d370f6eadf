// A circuit: compact instructions followed by a trailing qubit permutation.
// Running it runs the instructions in order, then moves the content of every
// wire x to wire perm[x]. Keeping the permutation apart lets swaps be absorbed,
// lets circuits be relabelled and rotated without new gates, and gives a
// canonical form shared by all circuits that differ only by a relabelling of
// qubits and the order of commuting instructions.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "circ/instr.h"
#include "core/siphash13.h"
#include "groups/permutation.h"

namespace vk {

class Circ {
 public:
  using Instrs = std::vector<Instr32>;

  // Both fields are plain data so that decoders can rebuild a circuit exactly
  // as stored. Every operation below that assembles a new circuit validates
  // it through make(); the fields themselves are not re-checked on read.
  Instrs instrs;
  Permutation perm;

  Circ() = default;
  Circ(Instrs i, Permutation p) : instrs(std::move(i)), perm(p) {}

  // The validating constructor: every present qubit must be below perm.len(),
  // else "Permutation length must be greater than the max qubit index.".
  static Circ make(Instrs instrs, Permutation perm);
  // The permutation is the identity over the largest present qubit plus one
  // (empty without qubits); a qubit of 8 or more fails with
  // "Permutation length must be less than or equal to 8".
  static Circ from_instrs(Instrs instrs);

  std::size_t len() const { return instrs.size(); }
  bool is_empty() const { return instrs.empty(); }
  unsigned nqubits() const { return perm.len(); }

  // Instruction at idx mod len() taken non-negative; aborts on an empty circuit.
  Instr32 at_wrapped(std::int64_t idx) const;

  // Drops unused trailing wires.
  Circ shrink() const;
  // Sorts neighbouring instructions on disjoint qubits by key (stable).
  Circ normal_form() const;
  // Relabels every wire x to p[x] (the shorter of p and perm padded).
  Circ permut(Permutation p) const;
  // permut(p) and concat(d) written into out, whose room is reused; out must
  // not be this circuit (nor d).
  void permut_into(Permutation p, Circ& out) const;
  void concat_into(const Circ& d, Circ& out) const;
  // n > 0 moves the first n instructions to the end (relabelled through the
  // inverse of perm); n < 0 moves the last -n to the front (relabelled through
  // perm). |n| beyond len() aborts.
  Circ rotate(std::int64_t n) const;
  Circ inverse() const;
  // inverse() written into out, whose room is reused; out must not be this
  // circuit.
  void inverse_into(Circ& out) const;
  // d run after this.
  Circ concat(const Circ& d) const;
  // Absorbs every "swap" instruction into the trailing permutation.
  Circ remove_swaps() const;
  // The instructions followed by the swaps that realise perm.
  Instrs instrs_with_swaps() const;

  // Minimum over all relabellings of the shrunk, swap-free circuit.
  Circ representative() const;
  // Same search; among equal candidates the relabelling with the smaller word
  // wins. Returns the empty permutation when there is nothing to relabel.
  std::pair<Circ, Permutation> representative_with_perm() const;
  // The same with the representative written into out, whose room is
  // reused (out must not be this circuit); returns the relabelling.
  Permutation representative_with_perm_into(Circ& out) const;

  // SipHash-1-3: count (u64), per instruction gate (u16), 2 (u64), q0, q1;
  // then the permutation word (u32).
  void hash_into(SipHasher13& h) const;
  std::uint64_t hash() const;

  // "Circuit { h(0) cx(0, 1) (0 1) }"
  std::string text() const;
  // "Circ { instrs: [h(0), cx(0, 1)], perm: (0 1) }"
  std::string debug() const;

  friend bool operator==(const Circ& a, const Circ& b);
  // Instruction count, then instructions by (q0, q1, gate), then perm word.
  friend std::strong_ordering operator<=>(const Circ& a, const Circ& b);
};

// Instructions order by (first qubit, second qubit, gate id); an absent qubit
// (255) sorts after every real one. The key packs those three into one word.
constexpr std::uint32_t instr_key(Instr32 i) {
  return (static_cast<std::uint32_t>(i.q0()) << 24) | (static_cast<std::uint32_t>(i.q1()) << 16) | i.gate();
}

// Lexicographic order of instruction lists by key, without the count.
std::strong_ordering compare_instr_keys(const Instr32* a, const Instr32* b, std::size_t n);

// The insertion sort of normal_form, in place.
void normal_form_in_place(Instr32* instrs, std::size_t n);

// Largest present qubit plus one (0 without qubits).
unsigned qubit_span(const Instr32* instrs, std::size_t n);

// The shrunk permutation of a circuit with these instructions (at least one)
// and permutation.
Permutation shrunk_perm(const Instr32* instrs, std::size_t n, Permutation perm);
// The same given qubit_span of the instructions.
Permutation shrink_to_span(unsigned span, Permutation perm);

// The canonical-form searches sort instructions as one word each: the key in
// bits 8..39 (so words order as their instructions do) and the qubit mask in
// bits 0..7 (so the commutation test is one AND). Equal keys mean equal
// instructions, hence equal masks. Masks take qubits mod 8, so the searches
// use this form only for circuits whose qubits are below 8.
constexpr std::uint64_t sort_word(Instr32 x) { return (static_cast<std::uint64_t>(instr_key(x)) << 8) | x.arg_mask(); }
constexpr Instr32 from_sort_word(std::uint64_t w) {
  const auto key = static_cast<std::uint32_t>(w >> 8);
  return Instr32(static_cast<Gate16>(key & 0xFFFF), static_cast<std::uint8_t>(key >> 24),
                 static_cast<std::uint8_t>(key >> 16));
}
// normal_form_in_place on sort words.
inline void normal_form_words(std::uint64_t* w, std::size_t n) {
  for (std::size_t i = 1; i < n; ++i) {
    const std::uint64_t cur = w[i];
    std::size_t j = i;
    while (j > 0) {
      const std::uint64_t prev = w[j - 1];
      if ((prev & cur & 0xFF) != 0 || cur >= prev) break;
      w[j] = prev;
      --j;
    }
    w[j] = cur;
  }
}
// Largest present qubit plus one over sort words.
unsigned word_span(const std::uint64_t* w, std::size_t n);
std::strong_ordering compare_words(const std::uint64_t* a, const std::uint64_t* b, std::size_t n);

// An instruction taken apart for WordRelabel: its gate in place in the sort
// word, and its qubits (8 for an absent one).
struct WordParts {
  std::uint64_t gate;
  std::uint8_t q0, q1;
  WordParts() = default;
  explicit WordParts(Instr32 x)
      : gate(static_cast<std::uint64_t>(x.gate()) << 8),
        q0(x.q0() == EMPTY_QUBIT ? 8 : x.q0() & 7),
        q1(x.q1() == EMPTY_QUBIT ? 8 : x.q1() & 7) {}
};

// sort_word(FastRelabel(p)(x)) from x's parts: each qubit's share of the
// word (its place in the key and its bit in the mask) looked up.
class WordRelabel {
 public:
  explicit WordRelabel(Permutation p) {
    for (unsigned q = 0; q < 8; ++q) {
      const std::uint64_t v = p[q];
      first_[q] = (v << 32) | (std::uint64_t{1} << v);
      second_[q] = (v << 24) | (std::uint64_t{1} << v);
    }
    first_[8] = std::uint64_t{EMPTY_QUBIT} << 32;
    second_[8] = std::uint64_t{EMPTY_QUBIT} << 24;
  }
  std::uint64_t operator()(const WordParts& x) const { return x.gate | first_[x.q0] | second_[x.q1]; }

 private:
  std::uint64_t first_[9], second_[9];
};

// c.shrink().remove_swaps() as instructions and a permutation, without
// copying the instructions when c has no swap and passes remove_swaps'
// checks (its permutation is then the shrunk one as it stands); otherwise
// the two steps as written, into keep (with their failures). The
// instructions stay valid while c and keep do.
std::span<const Instr32> swap_free_view(const Circ& c, Circ& keep, Permutation& perm);

// "HEAD { h(0) cx(0, 1) (0 1) }": the text form of Circ (head "Circuit") and
// of IdentityCirc (head "Identity").
std::string circuit_text(std::string_view head, const Circ& c);

struct CircHash {
  std::size_t operator()(const Circ& c) const { return static_cast<std::size_t>(c.hash()); }
};

}  // namespace vk

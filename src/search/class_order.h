// The class order of a collection, computed fast. The class order compares
// first circuits first, and first circuits almost never tie, so each class
// gets a word: a packed key of its first circuit's leading instructions above
// its index. The words are radix sorted; only classes whose keys tie are
// compared in full.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <vector>

#include "core/hooks.h"
#include "eccs/eccs.h"

namespace vk::detail {

// The key spends few bits on an instruction: every instruction a first
// circuit can hold (each gate seen, with its qubit count, on every placement
// on the collection's qubits) is ranked in instruction-key order (1, 2, ...;
// 0 marks the end of a shorter circuit, which sorts first as in the class
// order), so a key orders as the instructions it packs do.
class ClassKeys {
 public:
  // arities[g]: bit a set when gate g occurs with a qubits (a = 0, 1, 2);
  // the circuits use qubits below n; count classes are keyed.
  ClassKeys(unsigned n, const std::vector<std::uint8_t>& arities, std::size_t count)
      : n_(n), index_bits_(static_cast<unsigned>(std::bit_width(count))) {
    if (n > 8) {
      usable_ = false;
      return;
    }
    gate_rank_.assign(arities.size(), kNone);
    for (std::size_t g = 0; g < arities.size(); ++g) {
      if (arities[g] != 0) gate_rank_[g] = static_cast<std::uint32_t>(ngates_++);
    }
    // Cells in instruction-key order: first qubit, second qubit (absent
    // after every real one), gate.
    rank_.assign((n + 1) * (n + 1) * ngates_, 0);
    instr_of_rank_.assign(1, Instr32());
    std::uint32_t used = 0;
    for (unsigned r0 = 0; r0 <= n; ++r0) {
      for (unsigned r1 = 0; r1 <= n; ++r1) {
        const unsigned arity = r0 == n ? (r1 == n ? 0 : 3) : (r1 == n ? 1 : (r0 != r1 ? 2 : 3));
        if (arity == 3) continue;
        for (std::size_t g = 0; g < arities.size(); ++g) {
          if (gate_rank_[g] == kNone || (arities[g] >> arity & 1) == 0) continue;
          rank_[cell(r0, r1, gate_rank_[g])] = ++used;
          instr_of_rank_.push_back(Instr32(static_cast<Gate16>(g),
                                           r0 == n ? EMPTY_QUBIT : static_cast<std::uint8_t>(r0),
                                           r1 == n ? EMPTY_QUBIT : static_cast<std::uint8_t>(r1)));
        }
      }
    }
    if (used == 0) return;
    bits_ = static_cast<unsigned>(std::bit_width(used));
    slots_ = (64 - index_bits_) / bits_;
  }

  unsigned index_bits() const { return index_bits_; }
  // The lowest bit that can differ between keys: below the slots of the
  // longest first circuit every key is zero.
  unsigned low_bit() const {
    const unsigned filled = static_cast<unsigned>(std::min<std::size_t>(longest_, slots_));
    return index_bits_ + bits_ * (slots_ - filled);
  }
  // Bits of the key above the index; 0 when every pair of classes is
  // compared in full.
  unsigned key_bits() const { return usable_ ? slots_ * bits_ : 0; }

  // The word of a class with this first circuit (nullptr: no circuits).
  std::uint64_t word(const Circ* first, std::size_t index) {
    std::uint64_t key = 0;
    std::size_t len = 0;
    if (first != nullptr) {
      len = first->instrs.size();
      for (std::size_t i = 0; i < std::min<std::size_t>(len, slots_); ++i) {
        const std::uint32_t r = rank(first->instrs[i]);
        if (r == 0) disable();
        key |= at_slot(i, r);
      }
    }
    return word(key, len, index);
  }
  // The word of a class whose key is known, its first circuit of len
  // instructions.
  std::uint64_t word(std::uint64_t key, std::size_t len, std::size_t index) {
    longest_ = std::max(longest_, len);
    return slots_ == 0 ? index : (key << index_bits_) | index;
  }
  // The part of a key that instruction i of rank r gives.
  std::uint64_t at_slot(std::size_t i, std::uint32_t r) const {
    return i < slots_ ? std::uint64_t{r} << (bits_ * (slots_ - 1 - i)) : 0;
  }
  // The rank of an instruction, 0 when no first circuit made by labelling
  // can hold it.
  std::uint32_t rank(Instr32 x) const {
    const unsigned r0 = qubit_rank(x.q0()), r1 = qubit_rank(x.q1());
    const std::uint32_t g = x.gate() < gate_rank_.size() ? gate_rank_[x.gate()] : kNone;
    return r0 <= n_ && r1 <= n_ && g != kNone ? rank_[cell(r0, r1, g)] : 0;
  }
  // Whether a circuit of len instructions, each with a rank, is held whole
  // by its key.
  bool holds(std::size_t len) const { return len <= slots_; }
  // The circuit a word's key holds whole.
  Circ::Instrs decode(std::uint64_t word) const {
    Circ::Instrs out;
    decode(word, out);
    return out;
  }
  // The same into out (cleared first, its capacity kept).
  void decode(std::uint64_t word, Circ::Instrs& out) const {
    out.clear();
    const std::uint64_t key = word >> index_bits_;
    const std::uint64_t mask = (std::uint64_t{1} << bits_) - 1;
    std::size_t len = 0;
    while (len < slots_ && ((key >> (bits_ * (slots_ - 1 - len))) & mask) != 0) ++len;
    for (std::size_t i = 0; i < len; ++i) out.push_back(instr_of_rank_[(key >> (bits_ * (slots_ - 1 - i))) & mask]);
  }
  // A first circuit without a rank (only values not made by labelling):
  // every pair of classes is then compared in full.
  void disable() { usable_ = false; }

 private:
  static constexpr std::uint32_t kNone = ~std::uint32_t{0};

  std::size_t cell(unsigned r0, unsigned r1, std::uint32_t g) const { return (r0 * (n_ + 1) + r1) * ngates_ + g; }
  // n for the absent qubit, beyond n for a qubit no labelled circuit uses.
  unsigned qubit_rank(std::uint8_t q) const { return q == EMPTY_QUBIT ? n_ : (q < n_ ? q : n_ + 1); }

  unsigned n_;
  unsigned index_bits_;
  bool usable_ = true;
  std::vector<std::uint32_t> gate_rank_;
  std::size_t ngates_ = 0;
  std::vector<std::uint32_t> rank_;
  std::vector<Instr32> instr_of_rank_;
  unsigned bits_ = 0, slots_ = 0;
  std::size_t longest_ = 0;
};

// Bit a of arities[g] for an instruction of gate g with a qubits.
inline void note_arity(std::vector<std::uint8_t>& arities, Instr32 x) {
  if (x.gate() >= arities.size()) arities.resize(x.gate() + std::size_t{1}, 0);
  arities[x.gate()] |= static_cast<std::uint8_t>(1u << x.nqubits());
}

// Stable LSD radix sort of words by their bits [lo, hi); digits in which every
// word agrees are skipped. Words must start in the order of their bits below
// lo.
void radix_sort(std::vector<std::uint64_t>& words, unsigned lo, unsigned hi);

// The classes in the class order, given the word of every class: the words
// are radix sorted, and each class is passed on in order, as emit(word) when
// its key decides its place, else as emit_class(ECC&&): runs of classes whose
// keys tie (still in their original order) are taken out with take(word) and
// sorted in full.
template <class Take, class Emit, class EmitClass>
void in_class_order(std::vector<std::uint64_t>& words, const ClassKeys& keys, Take take, Emit emit,
                    EmitClass emit_class) {
  const std::size_t count = words.size();
  const unsigned ib = keys.index_bits();
  radix_sort(words, keys.low_bit(), ib + keys.key_bits());
  auto key = [&](std::size_t k) { return keys.key_bits() == 0 ? 0 : words[k] >> ib; };
  std::vector<ECC> run;
  std::vector<std::size_t> order;
  for (std::size_t k = 0; k < count;) {
    if ((k & 1023) == 0) poll_interrupt();
    std::size_t e = k + 1;
    while (e < count && key(e) == key(k)) ++e;
    if (e - k == 1) {
      emit(words[k]);
    } else {
      run.clear();
      order.clear();
      for (std::size_t j = k; j < e; ++j) {
        order.push_back(run.size());
        run.push_back(take(words[j]));
      }
      std::stable_sort(order.begin(), order.end(),
                       [&](std::size_t a, std::size_t b) { return compare_classes(run[a], run[b]) < 0; });
      for (const std::size_t j : order) emit_class(std::move(run[j]));
    }
    k = e;
  }
}

inline const Circ* first_of(const ECC& c) { return c.circuits.empty() ? nullptr : &c.circuits[0]; }

}  // namespace vk::detail

// The class order of a collection, computed fast. The class order compares
// first circuits first, and first circuits almost never tie, so each class
// gets a sort word: a packed key of its first circuit's leading instructions
// beside its index. The words are radix sorted by key; only classes whose
// keys tie are compared in full.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <span>
#include <vector>

#include "core/hooks.h"
#include "core/pod_array.h"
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
  ClassKeys(unsigned n, const std::vector<std::uint8_t>& arities) : n_(n) {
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
    slots_ = 64 / bits_;
  }

  // What keying a run of classes learnt: the longest first circuit, and
  // whether some first circuit had an instruction without a rank. Runs are
  // keyed apart (on several threads) and their notes joined.
  struct Notes {
    std::size_t longest = 0;
    bool unranked = false;
    void join(const Notes& o) {
      longest = std::max(longest, o.longest);
      unranked = unranked || o.unranked;
    }
  };
  void note(const Notes& n) {
    longest_ = std::max(longest_, n.longest);
    if (n.unranked) disable();
  }

  // The lowest bit that can differ between keys: below the slots of the
  // longest first circuit every key is zero.
  unsigned low_bit() const {
    const unsigned filled = static_cast<unsigned>(std::min<std::size_t>(longest_, slots_));
    return bits_ * (slots_ - filled);
  }
  // Bits of the key; 0 when every pair of classes is compared in full.
  unsigned key_bits() const { return usable_ ? slots_ * bits_ : 0; }

  // The key of a class with this first circuit (nullptr: no circuits).
  std::uint64_t key(const Circ* first, Notes& notes) const {
    if (first == nullptr) return 0;
    return key(first->instrs, notes);
  }
  std::uint64_t key(std::span<const Instr32> first, Notes& notes) const {
    std::uint64_t key = 0;
    for (std::size_t i = 0; i < std::min<std::size_t>(first.size(), slots_); ++i) {
      const std::uint32_t r = rank(first[i]);
      if (r == 0) notes.unranked = true;
      key |= at_slot(i, r);
    }
    notes.longest = std::max(notes.longest, first.size());
    return key;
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
  // The length of the circuit a key holds whole: its ranks are never 0, the
  // slots after it are.
  std::size_t length(std::uint64_t key) const {
    return key == 0 ? 0 : slots_ - static_cast<unsigned>(std::countr_zero(key)) / bits_;
  }
  // The circuit a key holds whole, into out[0, length(key)).
  void decode(std::uint64_t key, Instr32* out) const {
    const std::uint64_t mask = (std::uint64_t{1} << bits_) - 1;
    const std::size_t len = length(key);
    for (std::size_t i = 0; i < len; ++i) out[i] = instr_of_rank_[(key >> (bits_ * (slots_ - 1 - i))) & mask];
  }
  Circ::Instrs decode(std::uint64_t key) const {
    Circ::Instrs out(length(key));
    decode(key, out.data());
    return out;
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

// A class's place in the sort: its key, then its index (which keeps classes
// of equal keys in their original order), whose top bit a caller may use as
// a mark of its own.
struct ClassWord {
  static constexpr std::uint64_t kMark = std::uint64_t{1} << 63;
  std::uint64_t key;
  std::uint64_t index;
  std::uint64_t position() const { return index & ~kMark; }
  bool marked() const { return (index & kMark) != 0; }
};

// Stable LSD radix sort of words by the bits [lo, hi) of their keys; digits
// in which every word agrees are skipped. Each pass runs on the thread pool
// over fixed pieces of the words (counted, then scattered to offsets summed
// piece by piece in order), so the result does not depend on the threads.
// The second buffer takes its pages from pool when one is given.
void radix_sort(PodArray<ClassWord>& words, unsigned lo, unsigned hi, PagePool* pool = nullptr);

// Where the runs of words with equal keys begin (ascending), for sorted
// words; found on the thread pool, the same on any number of threads.
std::vector<std::size_t> tie_starts(const PodArray<ClassWord>& words);

// Sorts the words of a collection into the class order: radix sorted by key,
// then every run of classes whose keys tie (a rare case: first circuits
// longer than a key holds, or instructions without a rank) sorted in full,
// stably; get(word) gives such a class as a value.
template <class Get>
void sort_in_class_order(PodArray<ClassWord>& words, const ClassKeys& keys, Get get, PagePool* pool = nullptr) {
  const std::size_t count = words.size();
  radix_sort(words, keys.low_bit(), keys.key_bits(), pool);
  const bool keyed = keys.key_bits() != 0;
  std::vector<ECC> run;
  std::vector<std::size_t> order;
  std::vector<ClassWord> sorted;
  // Words [k, e) tie: sorted in full.
  auto sort_run = [&](std::size_t k, std::size_t e) {
    if ((e - k) > 64) poll_interrupt();
    run.clear();
    order.clear();
    for (std::size_t j = k; j < e; ++j) {
      order.push_back(run.size());
      run.push_back(get(words[j]));
    }
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return compare_classes(run[a], run[b]) < 0; });
    sorted.clear();
    for (const std::size_t j : order) sorted.push_back(words[k + j]);
    std::copy(sorted.begin(), sorted.end(), words.begin() + k);
  };
  if (!keyed) {
    if (count > 1) sort_run(0, count);
    return;
  }
  const std::vector<std::size_t> starts = tie_starts(words);
  for (std::size_t i = 0; i < starts.size(); ++i) {
    if ((i & 0xFFFF) == 0) poll_interrupt();
    const std::size_t k = starts[i];
    std::size_t e = k + 1;
    while (e < count && words[e].key == words[k].key) ++e;
    sort_run(k, e);
  }
}

inline const Circ* first_of(const ECC& c) { return c.circuits.empty() ? nullptr : &c.circuits[0]; }

}  // namespace vk::detail

namespace vk {

// Sorts classes stably by the class order.
void sort_classes(std::vector<ECC>& classes);

}  // namespace vk

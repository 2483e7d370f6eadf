// The raw class map: evaluator key -> one class of circuits that share the key.
// Searches fill it breadth-first, one instruction at a time. Circuits are stored
// as chains of 8-byte nodes (parent index + instruction) in an append-only
// arena, so a circuit that extends a stored one costs one node, and maps derived
// from a map (switch_evaluator) share its nodes instead of copying them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/container/inlined_vector.h>

#include "circ/gate.h"
#include "circ/instr.h"
#include "groups/permutation.h"
#include "identity/circuit.h"
#include "search/evaluator.h"

namespace vk {

// Node index of the empty circuit (no node at all).
inline constexpr std::uint32_t NO_NODE = 0xFFFFFFFFu;

struct CircuitNode {
  std::uint32_t parent;  // NO_NODE at a root
  Instr32 instr;
};
static_assert(sizeof(CircuitNode) == 8);

// Append-only node storage in fixed chunks: growing never moves or copies the
// nodes already stored, so there is no doubling peak and references stay valid.
class NodeArena {
 public:
  static constexpr unsigned kChunkBits = 14;
  static constexpr std::size_t kChunk = std::size_t{1} << kChunkBits;

  std::uint32_t push(std::uint32_t parent, Instr32 instr);
  const CircuitNode& operator[](std::uint32_t i) const {
    return chunks_[i >> kChunkBits][i & (kChunk - 1)];
  }
  std::size_t size() const { return size_; }
  std::size_t bytes() const { return chunks_.size() * kChunk * sizeof(CircuitNode); }

  // The circuit of `node` (root first) into out; out is cleared first and
  // keeps its capacity. NO_NODE gives the empty circuit.
  void instrs_of(std::uint32_t node, std::vector<Instr32>& out) const;
  std::vector<Instr32> instrs_of(std::uint32_t node) const;

 private:
  std::vector<std::unique_ptr<CircuitNode[]>> chunks_;
  std::size_t size_ = 0;
};

struct CircuitEntry {
  std::uint32_t node = NO_NODE;  // NO_NODE: the empty circuit
  Permutation front_perm;
  Permutation back_perm;
};
static_assert(sizeof(CircuitEntry) == 12);

// Scratch list of one circuit's front or back instructions.
using GateList = absl::InlinedVector<Instr32, 8>;
// Most classes hold one circuit: it stays inline (24 bytes).
using EntryList = absl::InlinedVector<CircuitEntry, 1>;

// A class does not store its key (the index does): most classes hold a single
// circuit, so every word of the header counts.
class CircuitECC {
 public:
  EntryList circuits;

  std::span<const Instr32> front_gates() const { return {gates_.data(), nfront_}; }
  std::span<const Instr32> back_gates() const { return {gates_.data() + nfront_, gates_.size() - nfront_}; }
  std::size_t gates_heap_bytes() const { return gates_.size() > 6 ? gates_.capacity() * sizeof(Instr32) : 0; }

 private:
  friend class RawECCs;
  void clear_gates() {
    gates_.clear();
    nfront_ = 0;
  }
  bool has_front(Instr32 i) const;
  bool has_back(Instr32 i) const;
  void add_front(Instr32 i);
  void add_back(Instr32 i);

  // Front gates then back gates, in one list: one inline buffer holds the
  // few gates of a typical class.
  absl::InlinedVector<Instr32, 6> gates_;
  std::uint32_t nfront_ = 0;

 public:
  // Declared last so that it shares a word with nfront_ (64 bytes in all).
  std::uint32_t size = 0;
};
static_assert(sizeof(CircuitECC) <= 64);

// Front and back instructions of a circuit, relabelled into the frames of a
// (front, back) pair, duplicates dropped, in scan order.
void relabelled_fronts(std::span<const Instr32> c, Permutation front_perm, GateList& out);
void relabelled_backs(std::span<const Instr32> c, Permutation back_perm, GateList& out);

class RawECCs {
 public:
  // The map holding only the class of the empty circuit, under the evaluator's
  // key of the empty instruction list.
  explicit RawECCs(const Evaluator& evaluator);
  // Same, storing new nodes in (and reading entries from) `arena`.
  RawECCs(const Evaluator& evaluator, std::shared_ptr<NodeArena> arena);

  unsigned nqubits() const { return nqubits_; }
  std::size_t num_classes() const { return classes_.size(); }
  // Classes in iteration order (creation order).
  const CircuitECC& class_at(std::size_t i) const { return classes_[i]; }
  // f(key, class) for every class, in the index's (arbitrary) order.
  template <class F>
  void for_each_keyed(F&& f) const {
    for (const auto& [key, i] : index_) f(key, classes_[i]);
  }
  const CircuitECC* lookup(std::uint64_t key) const;
  const NodeArena& arena() const { return *arena_; }
  // Starts loading the index slot of key, and with `with_class` also the class
  // it names (when present), ahead of an insert.
  void prefetch(std::uint64_t key) const { index_.prefetch(key); }
  void prefetch_class(std::uint64_t key) const;
  const std::shared_ptr<NodeArena>& shared_arena() const { return arena_; }

  struct Inserted {
    bool created;
    std::uint32_t node;  // the circuit's node when stored, else NO_NODE
  };
  // Offers circuit c (= parent's circuit followed by c.back()) to the class of
  // key under the admission rule. `existing` is a node already made for this
  // very circuit (another pair of the same evaluation), reused instead of a
  // new one; NO_NODE to create one on admission.
  Inserted insert(std::uint64_t key, Permutation front_perm, Permutation back_perm, std::uint32_t parent,
                  std::span<const Instr32> c, std::uint32_t existing = NO_NODE);

  void instrs_of(const CircuitEntry& e, std::vector<Instr32>& out) const { arena_->instrs_of(e.node, out); }

  // Every circuit of the class of instrs' key, in the labels of instrs;
  // nullopt when the key is absent.
  std::optional<std::vector<Circ>> find_equivalents(const Evaluator& evaluator,
                                                    std::span<const Instr32> instrs) const;
  // The key reached by appending instr to the first circuit of current_key's
  // class, when this map holds it.
  std::optional<std::uint64_t> compute_next_key(const Evaluator& evaluator, std::uint64_t current_key,
                                                Instr32 instr) const;
  // Re-keys every class under another evaluator; shares this map's nodes.
  RawECCs switch_evaluator(const Evaluator& new_evaluator) const;

  // "CircuitECC { size: 1, front_gates: [h(0)], back_gates: [h(0)], circuits:
  // [CircuitEntry { node: [h(0)], front_perm: (0), back_perm: (0) }] }"
  std::string debug(const CircuitECC& c) const;

  // Approximate heap bytes held by the map and its arena.
  std::size_t memory_bytes() const;

 private:
  void init(const Evaluator& evaluator);
  // Keys are evaluator hashes already: used as their own hash.
  struct KeyHash {
    std::size_t operator()(std::uint64_t k) const { return static_cast<std::size_t>(k); }
  };

  std::shared_ptr<NodeArena> arena_;
  absl::flat_hash_map<std::uint64_t, std::uint32_t, KeyHash> index_;
  // A deque never moves its elements as it grows: no doubling peak.
  std::deque<CircuitECC> classes_;
  unsigned nqubits_ = 0;
};

struct SearchCounters {
  std::uint64_t explored = 0;
  std::uint64_t circs = 0;
  std::uint64_t circs_perm = 0;
};

struct SearchResult {
  RawECCs map;
  SearchCounters counters;
};

// Breadth-first searches over the instruction list. The naive one keys a
// circuit by its plain action on the reference state (one pair, identities);
// the optimized one by the evaluator key with every (front, back) pair.
SearchResult search_naive(const Evaluator& evaluator, std::span<const Instr32> instrs, std::uint64_t max_size);
SearchResult search(const Evaluator& evaluator, std::span<const Instr32> instrs, std::uint64_t max_size);

// Every placement on nqubits of the gates and their adjoints: gates sorted by
// qubit count then id, instructions then stably by their largest qubit.
std::vector<Instr32> instructions_from_gates(std::span<const Gate16> gates, unsigned nqubits);

SearchResult generate_naive(const Evaluator& evaluator, std::span<const Gate16> gates, std::uint64_t max_size);
SearchResult generate(const Evaluator& evaluator, std::span<const Gate16> gates, std::uint64_t max_size);

}  // namespace vk

// The raw class map: evaluator key -> one class of circuits that share the key.
// Searches fill it breadth-first, one instruction at a time. Circuits are stored
// as chains of 8-byte nodes (parent index + instruction) in an append-only
// arena, so a circuit that extends a stored one costs one node, and maps derived
// from a map (switch_evaluator) share its nodes instead of copying them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/container/inlined_vector.h>

#include "circ/gate.h"
#include "circ/instr.h"
#include "core/abort.h"
#include "groups/permutation.h"
#include "identity/circuit.h"
#include "search/evaluator.h"
#include "search/segmented_store.h"

namespace vk {

// Node index of the empty circuit (no node at all).
inline constexpr std::uint32_t NO_NODE = 0xFFFFFFFFu;

struct CircuitNode {
  std::uint32_t parent;  // NO_NODE at a root
  Instr32 instr;
};
static_assert(sizeof(CircuitNode) == 8);

// Append-only node storage: growing never moves the nodes already stored.
class NodeArena {
 public:
  std::uint32_t push(std::uint32_t parent, Instr32 instr);
  const CircuitNode& operator[](std::uint32_t i) const { return nodes_[i]; }
  std::size_t size() const { return nodes_.size(); }
  std::size_t bytes() const { return nodes_.bytes(); }

  // The circuit of `node` (root first) into out; out is cleared first and
  // keeps its capacity. NO_NODE gives the empty circuit.
  void instrs_of(std::uint32_t node, std::vector<Instr32>& out) const { instrs_of(node, out, nodes_.size()); }
  std::vector<Instr32> instrs_of(std::uint32_t node) const;
  // The same for a reader that runs while another thread appends: `stored`
  // is a count of nodes known to be written, checked instead of size().
  void instrs_of(std::uint32_t node, std::vector<Instr32>& out, std::size_t stored) const;

  // Room for `count` more nodes at the end, numbered from the returned index;
  // the caller writes each (set) before anything reads it.
  std::uint32_t extend(std::size_t count);
  void set(std::uint32_t i, CircuitNode node) { nodes_[i] = node; }

 private:
  SegmentedStore<CircuitNode> nodes_;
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
  // Whether either list has moved out of the record onto the heap (an
  // inline list's data lies inside the record itself).
  bool spilled() const {
    const auto inside = [this](const void* p) {
      const auto at = reinterpret_cast<std::uintptr_t>(p), self = reinterpret_cast<std::uintptr_t>(this);
      return at >= self && at < self + sizeof(CircuitECC);
    };
    return !inside(circuits.data()) || !inside(gates_.data());
  }

 private:
  friend class RawECCs;
  bool has_front(Instr32 i) const {
    for (std::uint32_t k = 0; k < nfront_; ++k)
      if (gates_[k] == i) return true;
    return false;
  }
  bool has_back(Instr32 i) const {
    for (std::size_t k = nfront_; k < gates_.size(); ++k)
      if (gates_[k] == i) return true;
    return false;
  }
  void add_front(Instr32 i) {
    if (has_front(i)) return;
    gates_.insert(gates_.begin() + nfront_, i);
    ++nfront_;
  }
  void add_back(Instr32 i) {
    if (!has_back(i)) gates_.push_back(i);
  }

  // Front gates then back gates, in one list: one inline buffer holds the
  // few gates of a typical class.
  absl::InlinedVector<Instr32, 6> gates_;
  std::uint32_t nfront_ = 0;

 public:
  // Declared last so that it shares a word with nfront_ (64 bytes in all).
  std::uint32_t size = 0;
};
static_assert(sizeof(CircuitECC) <= 64);
static_assert(std::is_nothrow_move_constructible_v<CircuitECC>);

// The front and back instructions of a circuit as they stand (fronts first to
// last, backs last to first) and the qubits it uses: an instruction is a front
// (back) one when no earlier (later) instruction touches its qubits, so one
// without qubits is both. A search derives the ends of each extension from
// those of the circuit it extends instead of scanning it.
struct CircuitEnds {
  GateList fronts;
  GateList backs;
  unsigned mask = 0;

  static CircuitEnds of(std::span<const Instr32> c);
  // The ends of c followed by i, into *this.
  void extend(const CircuitEnds& c, Instr32 i);
};

inline constexpr std::uint32_t NO_CLASS = 0xFFFFFFFFu;

class RawECCs {
 public:
  friend struct RawECCsPeer;  // the tests' view of the internals (search/testing.h)

  // The map holding only the class of the empty circuit, under the evaluator's
  // key of the empty instruction list.
  explicit RawECCs(const Evaluator& evaluator);
  // Same, storing new nodes in (and reading entries from) `arena`, with the
  // key index cut into `shards` parts (see shard_of).
  RawECCs(const Evaluator& evaluator, std::shared_ptr<NodeArena> arena, unsigned shards = 1);
  // A map of no classes at all (not even the empty circuit's), for a part of
  // a map kept in another process that does not own the empty circuit's key.
  RawECCs(unsigned nqubits, std::shared_ptr<NodeArena> arena, unsigned shards)
      : arena_(std::move(arena)), index_(shards == 0 ? 1 : shards), nqubits_(nqubits) {}

  unsigned nqubits() const { return nqubits_; }
  // Whether the map is keyed by the naive search's plain state hash rather
  // than by evaluator keys. Its classes are sound, but a key lookup with an
  // evaluator key finds the wrong class or none: the queries refuse such a
  // map (switch_evaluator re-keys it).
  bool naive_keyed() const { return naive_keyed_; }
  void set_naive_keyed() { naive_keyed_ = true; }
  // Aborts, naming `operation`, when the map is naive-keyed.
  void require_evaluator_keys(const char* operation) const {
    if (naive_keyed_) {
      abort_with(std::string(operation) +
                 " needs a map keyed by evaluator keys, but this map was built by the naive search "
                 "(generate_naive/search_naive); re-key it with switch_evaluator(evaluator) first");
    }
  }
  std::size_t num_classes() const { return classes_.size(); }
  // Classes in iteration order (creation order).
  const CircuitECC& class_at(std::size_t i) const { return classes_[i]; }
  // Class i (below num_classes()) and the classes stored next to it, from it
  // on: a reader in order takes them from the span.
  std::span<const CircuitECC> classes_from(std::size_t i) const {
    const auto [p, n] = classes_.run_at(i);
    return {p, n};
  }
  const CircuitECC* lookup(std::uint64_t key) const;
  const NodeArena& arena() const { return *arena_; }
  // Start loading the index slot of a key, or a class, ahead of an insert.
  // Always inlined: a function that only prefetches counts as free of side
  // effects to the compiler, which then drops calls to it.
  [[gnu::always_inline]] void prefetch(std::uint64_t key) const { index_[shard_of(key)].prefetch(key); }
  [[gnu::always_inline]] void prefetch_class(std::uint32_t cls) const { __builtin_prefetch(&classes_[cls]); }
  // Where a class's next entry goes (read from the class, which should be in
  // cache by now).
  [[gnu::always_inline]] void prefetch_entries(std::uint32_t cls) const {
    const EntryList& e = classes_[cls].circuits;
    __builtin_prefetch(e.data() + e.size(), 1);
  }

  struct Inserted {
    bool created;
    std::uint32_t node;  // the circuit's node when stored, else NO_NODE
    std::uint32_t cls;   // index of the class the circuit was offered to
  };
  // Offers circuit c (= parent's circuit followed by c.back()) to the class of
  // key under the admission rule. `existing` is a node already made for this
  // very circuit (another pair of the same evaluation), reused instead of a
  // new one; NO_NODE to create one on admission.
  Inserted insert(std::uint64_t key, Permutation front_perm, Permutation back_perm, std::uint32_t parent,
                  std::span<const Instr32> c, std::uint32_t existing = NO_NODE);
  // The same with the circuit given by its ends, last instruction and length.
  // `cls` is the index of key's class when the caller already knows it (it
  // must then be right), else NO_CLASS.
  Inserted insert(std::uint64_t key, std::uint32_t cls, Permutation front_perm, Permutation back_perm,
                  std::uint32_t parent, Instr32 last, std::size_t length, const CircuitEnds& ends,
                  std::uint32_t existing);
  // Index of key's class, or NO_CLASS.
  std::uint32_t class_index(std::uint64_t key) const {
    const Index& index = index_[shard_of(key)];
    const auto it = index.find(key);
    return it == index.end() ? NO_CLASS : it->second;
  }

  // ---- admission by shard ----
  // The keys are cut into shards by their high bits; a shard's classes are
  // touched only through its keys, so the shards of one map can admit
  // circuits at the same time, each on its own thread, as long as classes
  // are added (add_class) and nodes pushed only between such phases.
  unsigned num_shards() const { return static_cast<unsigned>(index_.size()); }
  unsigned shard_of(std::uint64_t key) const {
    return static_cast<unsigned>((static_cast<unsigned __int128>(key) * index_.size()) >> 64);
  }
  // A class to admit into, for the thread that owns its shard.
  CircuitECC& class_for_admission(std::uint32_t cls) {
    check_index(cls, classes_.size(), "class");
    return classes_[cls];
  }
  // k becomes the class created by a circuit (its ends, length and pair),
  // stored as `node`.
  static void found_class(CircuitECC& k, Permutation front_perm, Permutation back_perm, std::size_t length,
                          const CircuitEnds& ends, std::uint32_t node);
  // The admission rule: whether k takes the circuit, appending its entry
  // (stored as `node`) and its new end gates when it does.
  static bool admit(CircuitECC& k, Permutation front_perm, Permutation back_perm, const CircuitEnds& ends,
                    std::uint32_t node);
  // Appends a class made apart (classes are numbered in the order added) and
  // returns its index. Not during an admission phase.
  std::uint32_t add_class(CircuitECC&& k);
  // The same for many classes at once: room for `count` classes at the end,
  // numbered from the returned index; then each is placed (place_class), by
  // the threads of their shards at the same time, before the map is used
  // otherwise. When memory runs out nothing is added.
  std::uint32_t extend_classes(std::size_t count);
  void place_class(std::uint32_t i, CircuitECC&& k) noexcept { classes_.construct_at(i, std::move(k)); }
  // Files key under class cls; shards may file their own keys at the same time.
  void file_key(std::uint64_t key, std::uint32_t cls) { index_[shard_of(key)].try_emplace(key, cls); }
  // For the admission phase: key's slot in its shard's index, made (holding
  // `value`) when absent, and whether it was made. A slot stays where it is
  // while its shard takes up to the `more` keys that reserve_keys(shard,
  // more) last made room for; the caller then writes the class number into it.
  std::pair<std::uint32_t*, bool> claim_key(std::uint64_t key, std::uint32_t value) {
    const auto [it, fresh] = index_[shard_of(key)].try_emplace(key, value);
    return {&it->second, fresh};
  }
  void reserve_keys(unsigned shard, std::size_t more) {
    Index& index = index_[shard];
    index.reserve(index.size() + more);
  }

  void instrs_of(const CircuitEntry& e, std::vector<Instr32>& out) const { arena_->instrs_of(e.node, out); }

  // Every circuit of the class of instrs' key, in the labels of instrs;
  // nullopt when the key is absent.
  std::optional<std::vector<Circ>> find_equivalents(const Evaluator& evaluator, std::span<const Instr32> instrs) const;
  // The key reached by appending instr to the first circuit of current_key's
  // class, when this map holds it.
  std::optional<std::uint64_t> compute_next_key(const Evaluator& evaluator, std::uint64_t current_key,
                                                Instr32 instr) const;
  // Re-keys every class under another evaluator; shares this map's nodes.
  RawECCs switch_evaluator(const Evaluator& new_evaluator) const;

  // "CircuitECC { size: 1, front_gates: [h(0)], back_gates: [h(0)], circuits:
  // [CircuitEntry { node: [h(0)], front_perm: (0), back_perm: (0) }] }"
  std::string debug(const CircuitECC& c) const;

  // Giving the storage back while the map is read for the last time (as
  // simplify_and_clear does): the key index (lookups find nothing after it),
  // the classes below i (those wholly in freed storage must not be read
  // again), then everything: clear() leaves a map of no classes and its own
  // empty arena.
  void release_index();
  void release_classes_before(std::size_t i) { classes_.release_before(i); }
  // A reader that passes over the classes once, on several threads, may give
  // each class's own storage back as soon as it is read (empty_class; the
  // class then holds no heap memory, and must not be read again), and then
  // the storage of classes below i, all emptied, without reading them again.
  // A class whose lists are inline holds nothing to give back and is left
  // as it is: writing it would only dirty the memory about to be released.
  void empty_class(std::size_t i) {
    CircuitECC& c = classes_[i];
    if (c.spilled()) {
      std::destroy_at(&c);
      std::construct_at(&c);
    }
  }
  void release_emptied_classes_before(std::size_t i) { classes_.release_before(i, true); }
  void clear();

  // Bytes taken by the map and its arena's nodes (stored elements, index
  // slots and spilled lists; not the unused tail of the last segments).
  std::size_t memory_bytes() const;

 private:
  void init(const Evaluator& evaluator);

  std::shared_ptr<NodeArena> arena_;
  // Keys are evaluator hashes already: used as their own hash.
  struct KeyHash {
    std::size_t operator()(std::uint64_t k) const { return static_cast<std::size_t>(k); }
  };
  using Index = absl::flat_hash_map<std::uint64_t, std::uint32_t, KeyHash, std::equal_to<std::uint64_t>,
                                    BlockAllocator<std::pair<const std::uint64_t, std::uint32_t>>>;
  std::vector<Index> index_;  // one per shard
  SegmentedStore<CircuitECC> classes_;
  unsigned nqubits_ = 0;
  bool naive_keyed_ = false;
};

// Entry e of a raw class in the class's own frame: each qubit q of its stored
// circuit becomes t^-1[q] (front t), and the returned permutation is b o t
// (back b). The first form relabels instructions already read, in place; the
// second reads them from raw into out.
inline Permutation render_entry(std::span<Instr32> instrs, const CircuitEntry& e) {
  const Permutation t_inv = e.front_perm.inverse();
  for (Instr32& x : instrs) x = x.relabel(t_inv);
  return e.back_perm.compose(e.front_perm);
}
inline Permutation render_entry(const RawECCs& raw, const CircuitEntry& e, std::vector<Instr32>& out) {
  raw.instrs_of(e, out);
  return render_entry(std::span<Instr32>(out), e);
}

}  // namespace vk

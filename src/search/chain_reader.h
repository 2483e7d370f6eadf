// Reading the stored circuits of a raw collection's entries, class after
// class, with the loads of what comes next started early.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/abort.h"
#include "search/class_order.h"
#include "search/raw_eccs.h"

namespace vk::detail {

// Reads the circuits of node chains. Classes come in creation order, so
// neighbouring entries mostly extend the same stored circuits: the chain read
// last is kept, and a new one is walked only up to the first node it shares
// with it (a walk is a string of dependent loads, one per instruction).
//
// Along the kept chain go its first-appearance numbering and the packed key of
// the numbered circuit, prefix by prefix: a class of one entry is labelled by
// them alone (see ClassLabeller::numbering_labels).
class ChainReader {
 public:
  // Without keys only the instructions are kept (raw()), not the numbering.
  ChainReader(const NodeArena& arena, const ClassKeys* keys) : arena_(arena), keys_(keys) {}

  // Always inlined, as the map's prefetch helpers are (a call to a function
  // that only prefetches is dropped by the compiler).
  [[gnu::always_inline]] void prefetch(const CircuitECC& c) const {
    if (c.circuits.empty()) return;
    const std::uint32_t node = c.circuits[0].node;
    if (node < arena_.size()) __builtin_prefetch(&arena_[node]);
  }

  // Makes node's circuit the current one.
  void read(std::uint32_t node) {
    // Node indices fall going up a chain (parents come first), on the kept
    // chain as on the new one, so one pass down the kept chain meets the
    // shared node if there is one.
    std::size_t j = chain_.size();
    walked_.clear();
    while (node != NO_NODE) {
      while (j > 0 && chain_[j - 1].node > node) --j;
      if (j > 0 && chain_[j - 1].node == node) break;
      check_index(node, arena_.size(), "circuit node");
      const CircuitNode& nd = arena_[node];
      if (nd.parent != NO_NODE && nd.parent >= node) abort_with("Corrupted circuit node chain");
      walked_.push_back({node, nd.instr});
      node = nd.parent;
    }
    chain_.resize(node == NO_NODE ? 0 : j);
    numbered_.resize(chain_.size());
    for (std::size_t k = walked_.size(); k-- > 0;) push(walked_[k].parent, walked_[k].instr);
  }

  std::size_t size() const { return chain_.size(); }
  // Instruction i of the current circuit, as stored and numbered by first
  // appearance.
  Instr32 raw(std::size_t i) const { return chain_[i].raw; }
  std::span<const Instr32> numbered() const { return numbered_; }
  // Whether every instruction has its qubits below 8 and none has a second
  // qubit without a first: only then do numbered(), used() and key() hold.
  bool plain() const { return state().plain; }
  // The qubits used (bit q for qubit q).
  unsigned used() const { return state().used; }
  // The packed key of the numbered circuit; keyed() false when an
  // instruction of it has no rank.
  std::uint64_t key() const { return state().key; }
  bool keyed() const { return state().keyed; }

 private:
  // The state after an instruction. The numbering is one word (byte q the
  // label of qubit q) so that it stays in a register.
  struct State {
    std::uint64_t key = 0;
    QubitNumbering numbering;
    std::uint8_t used = 0;
    bool plain = true;
    bool keyed = true;
  };
  struct Depth {
    std::uint32_t node;
    Instr32 raw;
    State state;
  };
  const State& state() const { return chain_.empty() ? empty_ : chain_.back().state; }

  // Appends one node to the kept chain.
  void push(std::uint32_t node, Instr32 x) {
    State s = state();
    Instr32 numbered = x;
    const std::uint8_t q0 = x.q0(), q1 = x.q1();
    if (q0 == EMPTY_QUBIT ? q1 != EMPTY_QUBIT : q0 >= 8 || (q1 != EMPTY_QUBIT && q1 >= 8)) s.plain = false;
    if (keys_ == nullptr) {
      s.plain = false;
    } else if (s.plain) {
      auto number = [&s](std::uint8_t q) -> std::uint8_t {
        if (q != EMPTY_QUBIT) s.used = static_cast<std::uint8_t>(s.used | 1u << q);
        return s.numbering.number(q);
      };
      const std::uint8_t n0 = number(q0);
      numbered = Instr32(x.gate(), n0, number(q1));
      const std::uint32_t r = keys_->rank(numbered);
      s.keyed = s.keyed && r != 0;
      s.key |= keys_->at_slot(chain_.size(), r);
    }
    chain_.push_back({node, x, s});
    numbered_.push_back(numbered);
  }

  const NodeArena& arena_;
  const ClassKeys* keys_;
  // The kept chain, root first, and its numbered instructions in one piece.
  std::vector<Depth> chain_;
  std::vector<Instr32> numbered_;
  State empty_;
  // Nodes walked for the current chain, leaf first (node, instruction).
  std::vector<CircuitNode> walked_;
};

// Further entries of a class rarely share their stored circuits with the
// entries read before them, so reading one would be a string of cache misses,
// one per instruction. Their chains are walked ahead instead, a level every
// other class: a node is read a step or two after its load was started, and
// the load of its parent starts then.
class ChainPrefetcher {
 public:
  explicit ChainPrefetcher(const NodeArena& arena) : arena_(arena) {}

  void add(std::uint32_t node) {
    if (node >= arena_.size()) return;
    __builtin_prefetch(&arena_[node]);
    started_.push_back(node);
  }
  void step() {
    next_.clear();
    for (const std::uint32_t node : ready_) {
      // A parent at or after its node ends the walk too: the reading proper
      // reports such a chain.
      const std::uint32_t parent = arena_[node].parent;
      if (parent >= node) continue;
      __builtin_prefetch(&arena_[parent]);
      next_.push_back(parent);
    }
    // What was started during this step is read in the next one.
    ready_.swap(started_);
    started_.swap(next_);
  }

 private:
  const NodeArena& arena_;
  std::vector<std::uint32_t> ready_, started_, next_;
};

}  // namespace vk::detail

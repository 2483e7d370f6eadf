// Fingerprints circuits up to qubit relabellings at their input and output.
// A circuit runs forwards on a permutation-symmetric state (so relabelling its
// qubits only permutes the result, which the canonical qubit order absorbs) and
// backwards, with adjoint gates, on a random reference state fed in through
// every tie candidate of that order; the smallest back-evaluated state in
// canonical qubit order is the canonical state, and its hash the key.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <utility>

#include <absl/container/inlined_vector.h>

#include "circ/instr.h"
#include "core/rng.h"
#include "groups/permutation.h"
#include "state/state_vec.h"

namespace vk {

// (front_perm, back_perm): front_perm[i] is the circuit's input qubit playing
// canonical front qubit i; back_perm[q] is the canonical back position of
// circuit qubit q.
using PermPair = std::pair<Permutation, Permutation>;
// One pair is the common case and stays inline.
using PermPairs = absl::InlinedVector<PermPair, 1>;

struct EvalResult {
  StateVec canonical_state;
  PermPairs perm_pairs;  // every candidate reaching canonical_state, in discovery order
  StateVec forward_state;
};

struct EvalFirst {
  StateVec canonical_state;
  PermPair pair;
  StateVec forward_state;
};

// The forward pass of one circuit, kept so that its one-instruction
// extensions are evaluated from it: the extension's forward pass is then one
// gate on the kept state, the same arithmetic as running it whole. Filled by
// Evaluator::begin_extensions; used by one thread at a time.
class ExtensionBase {
 public:
  ExtensionBase();
  ~ExtensionBase();
  ExtensionBase(ExtensionBase&&) noexcept;
  ExtensionBase& operator=(ExtensionBase&&) noexcept;

  struct State;  // the evaluator's

 private:
  friend class Evaluator;
  std::unique_ptr<State> s_;
};

class Evaluator {
 public:
  // Seeds one generator from the operating system for both states.
  explicit Evaluator(unsigned nqubits);
  Evaluator(unsigned nqubits, Rng& rng);

  unsigned nqubits() const { return n_; }
  const StateVec& symmetric_state() const { return symmetric_; }
  const StateVec& reference_state() const { return reference_; }

  EvalResult evaluate(std::span<const Instr32> instrs) const;
  EvalFirst evaluate_first(std::span<const Instr32> instrs) const;
  // The evaluator key: hash of the canonical state.
  std::uint64_t key(std::span<const Instr32> instrs) const;
  // The key and all (front, back) pairs, without materialising any state.
  std::uint64_t key_and_pairs(std::span<const Instr32> instrs, PermPairs& pairs) const;
  std::uint64_t initial_key() const { return key({}); }
  // key_and_pairs of instrs followed by one instruction, from the forward
  // pass of instrs kept in base: begin_extensions(instrs, base) once, then
  // key_and_pairs_extended(base, last, pairs) for each last instruction gives
  // what key_and_pairs(instrs + last, pairs) gives.
  void begin_extensions(std::span<const Instr32> instrs, ExtensionBase& base) const;
  std::uint64_t key_and_pairs_extended(ExtensionBase& base, Instr32 last, PermPairs& pairs) const;

  // Same quantised symmetric and reference states.
  friend bool operator==(const Evaluator& a, const Evaluator& b) {
    return a.symmetric_ == b.symmetric_ && a.reference_ == b.reference_;
  }

 private:
  StateVec symmetric_;
  StateVec reference_;
  unsigned n_ = 0;
};

}  // namespace vk

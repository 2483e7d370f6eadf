// The order in which the search offers a circuit's (front, back) pairs to the
// admission rule.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "circ/instr.h"
#include "groups/permutation.h"
#include "search/evaluator.h"

namespace vk {

// The order in which a symmetric circuit's (front, back) pairs are offered to
// the admission rule, which keeps the placements offered first.
//
// The evaluator lists the pairs in the order it found them, which follows the
// positions its random states give the tied qubits; the placements kept then
// differ from run to run on four or more qubits. PairOrderer::order sorts the
// pairs by what they mean instead: each pair (t, b) is rendered in the labels
// of an anchor pair (t0, b0), as the circuit whose qubit q becomes t0[t^-1[q]]
// with the permutation b0^-1 o b o t o t0^-1, and the pairs are sorted stably
// by the circuit order of their renderings. The anchor is the first entry of
// the class the circuit is offered to, or, when the circuit creates its class,
// its own first pair. Any pair of the class's first circuit gives the same
// sorted renderings (they differ by a symmetry of that circuit, under which
// the set of renderings is closed), so the order depends only on the circuits.
// Pairs with equal renderings keep their relative order; they place the
// circuit identically, so which of them is kept does not show after
// simplification.
//
// On up to three qubits the evaluator's order is already the same for every
// evaluator (tied qubits stand in the qubit order by index, and a tied pair or
// the one possible tied triple is always enumerated the same way), and its
// results differ from the rendered order's in places; there the search keeps
// the evaluator's order, and so its results.
enum class PairOrder {
  rendered,   // the order above on four or more qubits: the searches' order
  discovery,  // the evaluator's order everywhere, kept for side-by-side measurements
};

class PairOrderer {
 public:
  // Sorts pairs as described; c is the circuit, anchor the anchor pair. Keeps
  // its buffer between calls, so sorting allocates nothing once warm.
  void order(std::span<const Instr32> c, PermPair anchor, std::span<PermPair> pairs);

 private:
  // Sorts pairs stably by keys_[offset ...].
  void sort_by_keys(std::span<PermPair> pairs, std::size_t offset = 0);

  std::vector<std::uint64_t> keys_;  // per pair: rendered labels of the used qubits, then permutation
};

}  // namespace vk

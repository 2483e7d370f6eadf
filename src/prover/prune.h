// Pruned rule sets. A prover built from a collection knows which of the
// collection's identities it had to assume and which it derived by bounded
// rewriting from shorter ones. An optimizer needs far fewer rules than the
// collection holds, but not only the assumptions: its cost-driven search does
// not take the intermediate steps that make a circuit longer, which a
// derivation may need. So a pruned set keeps every short pair and, above
// that, only the pairs the prover could not derive.
#pragma once

#include <cstdint>
#include <tuple>
#include <vector>

#include "eccs/eccs.h"
#include "prover/prover.h"

namespace vk {

// A pair left out: the class's index in the collection, the circuit's index
// in its class, and the identity (first circuit inverted, then that circuit)
// the prover derived.
using DroppedPair = std::tuple<std::uint64_t, std::uint64_t, IdentityCirc>;

struct PrunedRules {
  ECCs kept;
  std::vector<DroppedPair> dropped;
};

// For every class c0, c1, ... of e (c0 its first circuit), the pair (c0, cj)
// is kept when both circuits have at most max_size instructions, or when its
// identity canon(inverse(c0) + cj) (permutations read relative to c0's, as
// the prover's construction reads them) is one of p's assumptions, or when p
// does not know it at all (e is not what p was built from); otherwise it is
// dropped. kept holds, in e's order, every class with a kept pair: c0
// followed by the kept circuits in stored order, permutations unchanged;
// classes of one circuit are left out. dropped lists the dropped pairs in
// collection order.
PrunedRules prune_rules(const IdentityProver& p, const ECCs& e, std::uint64_t max_size);

}  // namespace vk

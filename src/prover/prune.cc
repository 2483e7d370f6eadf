/*
 * Compares every later circuit of a class with the class's first, gathering the surviving indices
 * before anything is written, so a class is opened in the output only once it has a kept pair.
 */
#include "prover/prune.h"

#include <algorithm>

#include "core/abort.h"
#include "core/hooks.h"

namespace vk {

PrunedRules prune_rules(const IdentityProver& p, const ECCs& e, std::uint64_t max_size) {
  IdentitySet assumed;
  for (const IdentityCirc& id : p.assumptions) assumed.insert(id);
  PrunedRules out{ECCs(e.nqubits), {}};
  std::vector<std::size_t> keep;
  for (std::size_t k = 0; k < e.size(); ++k) {
    poll_interrupt();
    const std::size_t n = e.class_size(k);
    if (n < 2) continue;
    const StoredCirc c0 = e.circuit(k, 0);
    // Computed once per class, since each longer pair below starts from this same inverse.
    const Circ c0inv =
        Circ::make(Circ::Instrs(c0.instrs.begin(), c0.instrs.end()), relative_perm(c0.perm, c0.perm)).inverse();
    keep.clear();
    for (std::size_t j = 1; j < n; ++j) {
      const StoredCirc cj = e.circuit(k, j);
      // With max_size 6, lengths 4 and 6 are kept without building an identity; 4 and 7 go on to
      // the lookup.
      if (std::max(c0.instrs.size(), cj.instrs.size()) <= max_size) {
        keep.push_back(j);
        continue;
      }
      IdentityCirc id = rotate_representative(
          c0inv.concat(Circ::make(Circ::Instrs(cj.instrs.begin(), cj.instrs.end()), relative_perm(c0.perm, cj.perm))));
      // Being known is not enough to drop a pair: an assumption found in known too must stay.
      if (assumed.contains(id) || !p.known.contains(id)) {
        keep.push_back(j);
      } else {
        out.dropped.emplace_back(k, j, std::move(id));
      }
    }
    if (keep.empty()) continue;
    out.kept.add_class();
    out.kept.add_circuit(c0.instrs, c0.perm);
    for (const std::size_t j : keep) {
      const StoredCirc cj = e.circuit(k, j);
      out.kept.add_circuit(cj.instrs, cj.perm);
    }
  }
  return out;
}

}  // namespace vk

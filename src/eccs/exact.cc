/*
 * Each class is scanned twice: first to tally its distinct permutations, then once per permutation
 * held by two or more circuits to copy those circuits out under the identity.
 */
#include "eccs/exact.h"

#include <vector>

#include "core/hooks.h"

namespace vk {

ECCs exact_classes(const ECCs& e) {
  ECCs out(e.nqubits);
  std::vector<Permutation> perms;  // distinct permutations of one class, by first appearance
  std::vector<std::size_t> count;
  for (std::size_t k = 0; k < e.size(); ++k) {
    // Polls at k = 1023, 2047 and so on, ahead of the size test so that runs of small classes
    // still reach it.
    if ((k & 1023) == 1023) poll_interrupt();
    const std::size_t n = e.class_size(k);
    if (n < 2) continue;
    perms.clear();
    count.clear();
    for (std::size_t i = 0; i < n; ++i) {
      const Permutation p = e.circuit(k, i).perm;
      std::size_t g = 0;
      while (g < perms.size() && perms[g] != p) ++g;
      // The search ran off the end, so p is new; perms and count grow together and share the index
      // g.
      if (g == perms.size()) {
        perms.push_back(p);
        count.push_back(0);
      }
      ++count[g];
    }
    for (std::size_t g = 0; g < perms.size(); ++g) {
      if (count[g] < 2) continue;
      const Permutation id = Permutation::identity(perms[g].checked_len());
      out.add_class();
      for (std::size_t i = 0; i < n; ++i) {
        const StoredCirc c = e.circuit(k, i);
        if (c.perm == perms[g]) out.add_circuit(c.instrs, id);
      }
    }
  }
  return out;
}

}  // namespace vk

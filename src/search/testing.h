// The plain reference path of simplify, for the GoogleTest suite: every class
// rendered into whole circuits (render_class), labelled on its own, then
// sorted. simplify must agree with it. Nothing in the core or the
// extension includes this file.
#pragma once

#include <memory>
#include <utility>
#include <vector>

#include "core/hooks.h"
#include "search/raw_eccs.h"
#include "search/simplify.h"

namespace vk {

// Relabels a circuit by a front relabelling sigma and a back relabelling tau:
// every qubit q becomes sigma[q], and the permutation p becomes
// tau o p o sigma^-1.
inline Circ relabel_circuit(const Circ& c, Permutation sigma, Permutation tau) {
  Circ::Instrs out;
  out.reserve(c.instrs.size());
  for (const Instr32 x : c.instrs) out.push_back(x.relabel(sigma));
  return Circ::make(std::move(out), tau.compose(c.perm).compose(sigma.inverse()));
}

// Labels every class canonically and sorts the classes stably by the class
// order.
inline ECCs collect_classes(std::vector<std::vector<Circ>> rendered, unsigned nqubits) {
  std::vector<ECC> classes;
  classes.reserve(rendered.size());
  for (std::size_t k = 0; k < rendered.size(); ++k) {
    if ((k & 1023) == 0) poll_interrupt();
    classes.push_back(ECC{canonical_class(rendered[k], nqubits)});
    // Release the rendered circuits as soon as the class has its frame.
    std::vector<Circ>().swap(rendered[k]);
  }
  sort_classes(classes);
  return ECCs(classes, nqubits);
}

// What the tests read of a raw map beyond its interface.
struct RawECCsPeer {
  // f(key, class) for every class, in the index's (arbitrary) order.
  template <class F>
  static void for_each_keyed(const RawECCs& m, F&& f) {
    for (const auto& index : m.index_) {
      for (const auto& [key, i] : index) f(key, m.classes_[i]);
    }
  }
  static const std::shared_ptr<NodeArena>& shared_arena(const RawECCs& m) { return m.arena_; }
};

}  // namespace vk

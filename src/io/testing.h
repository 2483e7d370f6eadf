// Helpers for the GoogleTest suite (*.test.cc) and benchmarks; nothing in the
// core or the extension includes this file.
#pragma once

#include <span>
#include <vector>

#include "io/postcard.h"

namespace vk {

// The two fields of a circuit record, (instrs: sequence of Instr32, perm), for
// writing and reading files by hand.
template <class W>
void write_circ_fields(W& w, std::span<const Instr32> instrs, Permutation perm) {
  w.seq(instrs);
  w.value(perm);
}
template <class R>
void read_circ_fields(R& r, std::vector<Instr32>& instrs, Permutation& perm) {
  instrs = r.template value<std::vector<Instr32>>();
  perm = r.template value<Permutation>();
}

}  // namespace vk

// Random circuits and readable failure output for the GoogleTest suite and
// the benchmarks; nothing in the core or the extension includes this file.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <ostream>
#include <random>
#include <vector>

#include "identity/idcircuit.h"

namespace vk {

// GoogleTest prints values through PrintTo, found by argument-dependent lookup.
inline void PrintTo(const Circ& c, std::ostream* os) { *os << c.debug(); }
inline void PrintTo(const IdentityCirc& c, std::ostream* os) { *os << c.debug(); }

struct RandomCircuitShape {
  // Gates of the one-qubit instructions, drawn uniformly.
  std::vector<Gate16> singles;
  // With at least two qubits, an instruction is a cx or swap on two distinct
  // random qubits one time in two_qubit_one_in.
  unsigned two_qubit_one_in = 2;
  // Such an instruction is a swap one time in swap_one_in; 0: always cx.
  unsigned swap_one_in = 0;
  enum class Perm { identity, sometimes_shuffled, shuffled };
  Perm perm = Perm::identity;
};

// A circuit of len instructions on n qubits (n >= 1), with a permutation of
// length n.
inline Circ random_circuit(std::mt19937_64& rng, unsigned n, std::size_t len, const RandomCircuitShape& shape) {
  Circ::Instrs v;
  for (std::size_t i = 0; i < len; ++i) {
    const auto a = static_cast<std::uint8_t>(rng() % n);
    if (n >= 2 && rng() % shape.two_qubit_one_in == 0) {
      auto b = static_cast<std::uint8_t>(rng() % (n - 1));
      if (b >= a) ++b;
      const bool swap = shape.swap_one_in != 0 && rng() % shape.swap_one_in == 0;
      v.emplace_back(swap ? gates::swap() : gates::cx(), a, b);
    } else {
      v.emplace_back(shape.singles[rng() % shape.singles.size()], a, EMPTY_QUBIT);
    }
  }
  std::vector<std::uint8_t> pv(n);
  for (unsigned i = 0; i < n; ++i) pv[i] = static_cast<std::uint8_t>(i);
  using Perm = RandomCircuitShape::Perm;
  if (shape.perm == Perm::shuffled || (shape.perm == Perm::sometimes_shuffled && rng() % 2)) {
    std::shuffle(pv.begin(), pv.end(), rng);
  }
  return Circ::make(std::move(v), Permutation::from_values(pv));
}

}  // namespace vk

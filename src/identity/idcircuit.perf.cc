// Canonical forms and identity splitting: the per-candidate work of the search
// simplification and of every prover rewriting pass.
#include <cstdio>
#include <random>

#include "core/perf.h"
#include "identity/idcircuit.h"
#include "identity/testing.h"

namespace vk {
namespace {

// Half of the instructions are cx, the rest h, x, t or s.
std::vector<Circ> circuits(unsigned n, std::size_t len, int count) {
  const RandomCircuitShape shape{{gates::h(), gates::x(), gates::t(), gates::s()}};
  std::mt19937_64 rng(1);
  std::vector<Circ> out;
  for (int i = 0; i < count; ++i) out.push_back(random_circuit(rng, n, len, shape));
  return out;
}

// c + inverse(c): identities of length 2 * half.
std::vector<Circ> identities(unsigned n, std::size_t half, int count) {
  std::vector<Circ> out;
  for (const Circ& c : circuits(n, half, count)) out.push_back(c.concat(c.inverse()));
  return out;
}

}  // namespace

VK_PERF(circ_representative) {
  for (const unsigned n : {5u, 8u}) {
    const auto cs = circuits(n, 10, 64);
    const double r = perf::rate([&](long k) {
      for (long i = 0; i < k; ++i) perf::keep(cs[static_cast<std::size_t>(i) % cs.size()].representative());
    });
    std::printf("circ_representative n=%u len=10: %.0f calls/s\n", n, r);
  }
}

VK_PERF(identity_rotate_representative) {
  for (const unsigned n : {3u, 4u}) {
    for (const std::size_t len : {8u, 12u, 16u}) {
      const auto ids = identities(n, len / 2, 32);
      const double r = perf::rate([&](long k) {
        for (long i = 0; i < k; ++i) perf::keep(rotate_representative(ids[static_cast<std::size_t>(i) % ids.size()]));
      });
      std::printf("identity_rotate_representative n=%u len=%zu: %.0f calls/s\n", n, len, r);
    }
  }
}

VK_PERF(identity_check) {
  const auto ids = identities(5, 9, 32);
  const double r = perf::rate([&](long k) {
    for (long i = 0; i < k; ++i) check_identity(ids[static_cast<std::size_t>(i) % ids.size()]);
  });
  std::printf("identity_check n=5 len=18: %.0f calls/s\n", r);
}

VK_PERF(identity_split) {
  const IdentityCirc id = rotate_representative(identities(4, 6, 1)[0]);
  const auto& subsets = candidate_subsets(id.len());
  std::size_t found = 0;
  // One round = build the wire table once, then try every candidate subset.
  const double r = perf::rate([&](long k) {
    for (long i = 0; i < k; ++i) {
      const WireTable wires(id);
      for (const auto& subset : subsets) found += split_identity(wires, subset).has_value();
    }
  });
  perf::keep(found);
  std::printf("identity_split len=%zu: %.0f identities/s over all %zu candidate subsets (%.0f subsets/s)\n", id.len(),
              r, subsets.size(), r * static_cast<double>(subsets.size()));
}

}  // namespace vk

// Evaluation throughput: random circuits of 6 instructions over all placements
// of h, t, tdg and cx, the per-candidate work of the optimized search.
#include <cstdio>
#include <vector>

#include "core/perf.h"
#include "search/evaluator.h"

namespace vk {
namespace {

// Circuits are drawn once and then cycled through, so the timed loop holds little besides
// key_and_pairs. Seeding with n gives the same circuits and evaluator states on each run.
void bench_evaluate(unsigned n) {
  // Holds 3n single-qubit placements and n(n-1) ordered cx pairs: 15 entries for n = 3 and 35 for
  // n = 5. The draw below is uniform over entries, so the share of cx grows with n.
  std::vector<Instr32> placements;
  for (Gate16 g : {gates::h(), gates::t(), gates::tdg()})
    for (unsigned q = 0; q < n; ++q) placements.push_back(Instr32(g, static_cast<std::uint8_t>(q), EMPTY_QUBIT));
  for (unsigned a = 0; a < n; ++a)
    for (unsigned b = 0; b < n; ++b)
      if (a != b)
        placements.push_back(Instr32(gates::cx(), static_cast<std::uint8_t>(a), static_cast<std::uint8_t>(b)));
  Rng rng({n, 1, 2, 3});
  constexpr std::size_t kCircuits = 4096, kLen = 6;
  std::vector<Instr32> circuits(kCircuits * kLen);
  for (auto& i : circuits) i = placements[rng.next_u64() % placements.size()];
  const Evaluator ev(n, rng);
  PermPairs pairs;
  // Declared outside the lambda so the totals carry over however many batches perf::rate asks for.
  // XORing the keys into sink and passing it to perf::keep gives the results a use.
  std::uint64_t sink = 0, npairs = 0, evals = 0;
  // Thread CPU time as well as wall time.
  const double cpu0 = perf::thread_cpu_seconds();
  const double wall_rate = perf::rate([&](long count) {
    for (long i = 0; i < count; ++i) {
      const std::size_t c = static_cast<std::size_t>(i) % kCircuits;
      sink ^= ev.key_and_pairs(std::span<const Instr32>(circuits.data() + c * kLen, kLen), pairs);
      npairs += pairs.size();
    }
    evals += static_cast<std::uint64_t>(count);
  });
  const double cpu_rate = static_cast<double>(evals) / (perf::thread_cpu_seconds() - cpu0);
  perf::keep(sink);
  std::printf("evaluate n=%u len=%zu: %.2f M evals/s wall, %.2f M evals/s CPU (%.2f pairs/eval)\n", n, kLen,
              wall_rate / 1e6, cpu_rate / 1e6, static_cast<double>(npairs) / static_cast<double>(evals));
}

VK_PERF(evaluate_3) { bench_evaluate(3); }
VK_PERF(evaluate_4) { bench_evaluate(4); }
VK_PERF(evaluate_5) { bench_evaluate(5); }

}  // namespace
}  // namespace vk

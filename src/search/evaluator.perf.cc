// Evaluation throughput on random circuits of 6 instructions over all
// placements of h, t, tdg and cx. Prints one line per qubit count.
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "search/evaluator.h"

using namespace vk;

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 1.0;
  // A fixed evaluation count instead (for instruction counting under callgrind).
  const std::uint64_t fixed = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 0;
  // Optionally a single qubit count.
  std::vector<unsigned> counts = {3, 4, 5};
  if (argc > 3) counts = {static_cast<unsigned>(std::atoi(argv[3]))};
  for (unsigned n : counts) {
    std::vector<Instr32> placements;
    for (Gate16 g : {gates::h(), gates::t(), gates::tdg()})
      for (unsigned q = 0; q < n; ++q) placements.push_back(Instr32(g, q, EMPTY_QUBIT));
    for (unsigned a = 0; a < n; ++a)
      for (unsigned b = 0; b < n; ++b)
        if (a != b) placements.push_back(Instr32(gates::cx(), a, b));
    Rng rng({n, 1, 2, 3});
    constexpr std::size_t kCircuits = 4096, kLen = 6;
    std::vector<Instr32> circuits(kCircuits * kLen);
    for (auto& i : circuits) i = placements[rng.next_u64() % placements.size()];
    const Evaluator ev(n, rng);
    PermPairs pairs;
    std::uint64_t sink = 0, evals = 0, npairs = 0;
    // Thread CPU time: the machine is shared, so wall time would count others' work.
    auto now = [] {
      timespec ts;
      clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
      return ts.tv_sec + ts.tv_nsec * 1e-9;
    };
    const double start = now();
    double elapsed = 0;
    do {
      for (std::size_t c = 0; c < kCircuits; ++c) {
        sink ^= ev.key_and_pairs(std::span<const Instr32>(circuits.data() + c * kLen, kLen), pairs);
        npairs += pairs.size();
      }
      evals += kCircuits;
      elapsed = now() - start;
    } while (fixed ? evals < fixed : elapsed < seconds);
    std::printf("evaluate n=%u len=%zu: %.3f M evals/s (%.2f pairs/eval, %llu evals, %.2f s CPU) [%llx]\n", n, kLen,
                evals / elapsed / 1e6, double(npairs) / evals, (unsigned long long)evals, elapsed,
                (unsigned long long)(sink & 0xF));
  }
}

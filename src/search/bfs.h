// The breadth-first searches that fill a raw class map, and the instruction
// list they run over.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "circ/gate.h"
#include "circ/instr.h"
#include "search/evaluator.h"
#include "search/pair_order.h"
#include "search/raw_eccs.h"

namespace vk {

struct SearchCounters {
  std::uint64_t explored = 0;
  std::uint64_t circs = 0;
  std::uint64_t circs_perm = 0;
};

struct SearchResult {
  RawECCs map;
  SearchCounters counters;
};

// Breadth-first searches over the instruction list. The naive one keys a
// circuit by its plain action on the reference state (one pair, identities);
// the optimized one by the evaluator key with every (front, back) pair,
// offered in `order`.
//
// Both evaluate the extensions of a batch of queued circuits on the oneTBB
// pool and insert them on the calling thread in queue order, so the map, the
// counters and the progress lines are the same on any number of threads.
// `times`, when given, receives the CPU seconds of the pool's evaluations
// (summed over threads) and of the calling thread's inserts.
struct SearchTimes {
  double evaluate = 0;
  double insert = 0;
};
SearchResult search_naive(const Evaluator& evaluator, std::span<const Instr32> instrs, std::uint64_t max_size);
SearchResult search(const Evaluator& evaluator, std::span<const Instr32> instrs, std::uint64_t max_size,
                    SearchTimes* times = nullptr, PairOrder order = PairOrder::rendered);

// Every placement on nqubits of the gates and their adjoints: gates sorted by
// qubit count then id, instructions then stably by their largest qubit.
std::vector<Instr32> instructions_from_gates(std::span<const Gate16> gates, unsigned nqubits);

SearchResult generate_naive(const Evaluator& evaluator, std::span<const Gate16> gates, std::uint64_t max_size);
SearchResult generate(const Evaluator& evaluator, std::span<const Gate16> gates, std::uint64_t max_size);

}  // namespace vk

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
// Both take queued circuits in batches. The extensions of a batch are
// evaluated on the oneTBB pool; then the class map, cut into shards by key,
// admits them shard by shard at the same time, each shard in queue order.
// Whether a class admits a circuit depends only on that class and on the
// order its circuits are offered, so every class ends as in a one-by-one
// search; the classes a batch creates are numbered, and queued, in the order
// of the extensions that created them, and the progress lines are worked out
// from the same positions. The map, the counters and the progress lines are
// thus the same on any number of threads and shards.
struct SearchOptions {
  unsigned threads = 0;  // 0: the pool as it stands (every core by default)
  unsigned shards = 0;   // 0: one per thread
};
// `times`, when given, receives the CPU seconds of the pool's evaluations and
// of the admissions (both summed over threads, the calling thread's steps
// between the phases counted with the admissions, and on their own in
// `between`).
struct SearchTimes {
  double evaluate = 0;
  double insert = 0;
  double between = 0;
};
SearchResult search_naive(const Evaluator& evaluator, std::span<const Instr32> instrs, std::uint64_t max_size,
                          SearchOptions options = {});
SearchResult search(const Evaluator& evaluator, std::span<const Instr32> instrs, std::uint64_t max_size,
                    SearchTimes* times = nullptr, PairOrder order = PairOrder::rendered, SearchOptions options = {});

// Every placement on nqubits of the gates and their adjoints: gates sorted by
// qubit count then id, instructions then stably by their largest qubit.
std::vector<Instr32> instructions_from_gates(std::span<const Gate16> gates, unsigned nqubits);

SearchResult generate_naive(const Evaluator& evaluator, std::span<const Gate16> gates, std::uint64_t max_size,
                            SearchOptions options = {});
SearchResult generate(const Evaluator& evaluator, std::span<const Gate16> gates, std::uint64_t max_size,
                      SearchOptions options = {});

}  // namespace vk

// Checking one class map against another built with the same evaluator: every
// circuit of every class of the first must be reachable, prefix by prefix,
// through the classes of the second.
//
// export_equivalence walks a circuit from left to right. Whenever the second
// map knows the class of the prefix read so far, some circuit of that class
// must justify the prefix: either it is the prefix itself (same instructions,
// same permutation, both in the class's canonical frame), or, once the gates
// the two share at their front and at their back are stripped, the two
// remainders export to the same circuit (checked recursively). The prefix is
// then replaced by the class's first circuit and the walk goes on. The result
// is the smallest rendering of the whole circuit's class in the second map.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "circ/instr.h"
#include "groups/permutation.h"
#include "search/evaluator.h"
#include "search/raw_eccs.h"

namespace vk {

// A circuit as export_equivalence returns it.
struct ExportedCirc {
  std::vector<Instr32> instrs;
  Permutation perm;
  friend bool operator==(const ExportedCirc&, const ExportedCirc&) = default;
};

// What stripping the shared gates of two circuits left: a bit per instruction
// of each circuit, set while it is present. The back masks count positions
// from the last instruction (bit j is instruction len-1-j).
struct StripMasks {
  std::uint64_t front1 = 0, back1 = 0, front2 = 0, back2 = 0;
};

// Strips the gates that circuit 1 (instructions x, permutation px) and circuit
// 2 (y, py) share at their front, then, independently, at their back (read
// after each circuit's own permutation). Circuits hold at most 64
// instructions.
StripMasks strip_shared_gates(std::span<const Instr32> x, Permutation px, std::span<const Instr32> y, Permutation py);

// Runs export_equivalence against one map, keeping its buffers (one set per
// recursion depth) from call to call; one per thread.
class EquivalenceExporter {
 public:
  // How the calls so far went, for tests and benchmarks.
  struct Stats {
    std::uint64_t calls = 0;      // export_equivalence calls, recursive ones included
    std::uint64_t identical = 0;  // prefixes justified by an identical circuit
    std::uint64_t stripped = 0;   // prefixes justified through their remainders
    std::size_t max_depth = 0;    // deepest recursion reached
    std::uint64_t steps = 0;        // prefixes walked
    std::uint64_t reused = 0;       // of which the outcome was remembered
    std::uint64_t evaluations = 0;  // evaluator calls
  };

  EquivalenceExporter(const RawECCs& ecc1, const Evaluator& evaluator);
  ~EquivalenceExporter();
  EquivalenceExporter(const EquivalenceExporter&) = delete;
  EquivalenceExporter& operator=(const EquivalenceExporter&) = delete;
  EquivalenceExporter(EquivalenceExporter&&) noexcept;

  // export_equivalence(ecc1, c, m, evaluator) into out.
  void run(std::span<const Instr32> c, Permutation m, ExportedCirc& out);
  // The checks of run on a circuit whose key and pairs the caller has
  // already found in ecc1 (cls): the walk, and the invariants of the result
  // step, without building the result.
  void verify(std::span<const Instr32> c, Permutation m, const CircuitECC& cls, const PermPairs& pairs);

  const Stats& stats() const { return stats_; }

 private:
  struct Frame;
  struct Step;
  Frame& frame(std::size_t depth);
  Step& step_slot(std::span<const Instr32> b);
  void walk(std::size_t depth, std::span<const Instr32> c, Permutation m);
  void result(std::size_t depth, std::span<const Instr32> c, Permutation m, ExportedCirc& out);
  void run_at(std::size_t depth, std::span<const Instr32> c, Permutation m, ExportedCirc& out);

  const RawECCs& ecc1_;
  const Evaluator& evaluator_;
  std::vector<std::unique_ptr<Frame>> frames_;
  // What each step of the walk did with a given buffer, remembered: the walks
  // of circuits with a common beginning read the same buffers.
  std::vector<Step> steps_;
  Stats stats_;
};

// export_equivalence with buffers of its own.
ExportedCirc export_equivalence(const RawECCs& ecc1, std::span<const Instr32> c, Permutation m,
                                const Evaluator& evaluator);

// Classes per parallel step of check_identity_subset.
inline constexpr std::size_t kSubsetChunk = 4096;

// Checks that every identity in `self` is representable in `ecc1`: each class
// of self, rendered as simplification renders it, circuit by circuit. Chunks
// of kSubsetChunk classes (in the map's iteration order) run one after the
// other on the thread pool; the failure of the first failing class in that
// order is thrown on the calling thread, so the outcome does not depend on
// the number of threads.
// The interrupt hook is polled, and the classes checked so far reported to the
// progress channel (SubsetCheckProgress), between chunks. With stats, the exporters'
// counts are added up there (max_depth the largest).
void check_identity_subset(const RawECCs& self, const RawECCs& ecc1, const Evaluator& evaluator,
                           EquivalenceExporter::Stats* stats = nullptr);

}  // namespace vk

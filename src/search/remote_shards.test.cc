/*
 * Checks that a search split over shards finds the same classes and counters as the plain search
 * in one process. remote_search plays driver and shards together: it takes a batch, has each shard
 * evaluate a slice, routes the records, settles, and announces the new nodes until no batch is
 * left. It then merges the shards' classes whole or in runs. one_process supplies the reference
 * result.
 */
#include "search/remote_shards.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <span>
#include <string>
#include <vector>

#include "eccs/eccs_file.h"
#include "search/simplify.h"

namespace vk {
namespace {

using Bytes = std::vector<std::uint8_t>;

struct Outcome {
  ECCs eccs;
  SearchCounters counters;
};

// The shards and the driver in one process, every buffer passed as it would
// be between processes; the parts merged whole, or streamed in runs of
// `run` classes into `postcard` when run is not 0.
Outcome remote_search(const std::vector<std::string>& gates, unsigned n, std::uint64_t max_size, unsigned shards,
                      std::size_t batch, std::size_t run = 0, const std::string& postcard = "") {
  std::array<std::uint8_t, 32> seed{};
  // Gives 1, 8, 15 and so on up to 218, so no value wraps. Every shard gets the same seed, as
  // their evaluators must agree.
  for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(7 * i + 1);
  SearchPlan plan(gates, n, max_size);
  std::vector<RemoteShard> parts;
  for (unsigned s = 0; s < shards; ++s) parts.emplace_back(gates, n, seed, s, shards);
  while (std::optional<SearchPlan::Batch> b = plan.take(batch)) {
    std::vector<EvaluatedSlice> slices;
    for (unsigned s = 0; s < shards; ++s) {
      // Neighbouring slices share a bound, so they cover the batch without gap or overlap. Seven
      // circuits over 2 shards give [0, 3) and [3, 7); two circuits over 5 shards leave three
      // slices empty.
      const std::size_t lo = b->count * s / shards, hi = b->count * (s + 1) / shards;
      slices.push_back(
          evaluate_slice(parts[s].evaluator(), parts[s].instrs(), b->circuits, b->length, lo, hi - lo, shards));
    }
    std::vector<Bytes> created;
    for (unsigned s = 0; s < shards; ++s) {
      std::vector<std::span<const std::uint8_t>> records;
      // Collects buffer s from every slice, in slice order, which is the position order that admit
      // expects.
      for (const EvaluatedSlice& e : slices) records.emplace_back(e.records[s]);
      created.push_back(parts[s].admit(b->circuits, b->length, b->first, records));
    }
    std::vector<std::span<const std::uint8_t>> c(created.begin(), created.end()), p;
    for (const EvaluatedSlice& e : slices) p.emplace_back(e.pairs);
    const Bytes announced = plan.settle(c, p);
    for (RemoteShard& part : parts) part.extend_queue(announced);
  }
  if (run == 0) {
    std::vector<ECCs> whole;
    for (RemoteShard& part : parts) whole.push_back(part.simplify_and_clear());
    std::vector<const ECCs*> ptrs;
    for (const ECCs& e : whole) ptrs.push_back(&e);
    return {merge_classes(ptrs), plan.counters()};
  }
  // Summed before simplify(), which empties the map that num_classes() counts.
  std::uint64_t classes = 0;
  for (RemoteShard& part : parts) {
    classes += part.num_classes();
    part.simplify();
  }
  ClassMerge merge(shards, n, classes, postcard, true);
  for (unsigned s = 0; s < shards; ++s) merge.feed(s, parts[s].take(run));
  // Feeds only the part that run() names. Once that part is used up, take() returns a run of no
  // classes, which ends it in the merge.
  for (std::int64_t s; (s = merge.run()) >= 0;) merge.feed(static_cast<std::size_t>(s), parts[s].take(run));
  return {merge.take_result(), plan.counters()};
}

Outcome one_process(const std::vector<std::string>& gates, unsigned n, std::uint64_t max_size) {
  const Evaluator ev(n);
  SearchResult r = search(ev, instructions_from_names(gates, n), max_size);
  return {simplify(r.map), r.counters};
}

TEST(RemoteShards, SameClassesAndCountersAsOneProcess) {
  struct Case {
    std::vector<std::string> gates;
    unsigned n;
    std::uint64_t max_size;
    unsigned shards;
    std::size_t batch;
  };
  // Sizes that split unevenly: batches of at most 7 over 2 shards, and of at most 2 over 5 shards,
  // where some slices are always empty.
  for (const Case& c :
       {Case{{"h", "cx", "t"}, 3, 4, 3, 40}, Case{{"h", "cx"}, 4, 3, 2, 7}, Case{{"h", "t"}, 1, 6, 5, 2}}) {
    const Outcome want = one_process(c.gates, c.n, c.max_size);
    const Outcome got = remote_search(c.gates, c.n, c.max_size, c.shards, c.batch);
    EXPECT_EQ(got.eccs, want.eccs) << c.n << " qubits, size " << c.max_size;
    EXPECT_EQ(got.counters.explored, want.counters.explored);
    EXPECT_EQ(got.counters.circs, want.counters.circs);
    EXPECT_EQ(got.counters.circs_perm, want.counters.circs_perm);
  }
}

TEST(RemoteShards, StreamedMergeWritesTheBinaryFile) {
  const std::string path = ::testing::TempDir() + "remote_shards_streamed.eccs";
  const Outcome want = one_process({"h", "cx", "t"}, 3, 4);
  // Runs of at most 9 classes exercise the feed loop. The result kept in memory and the file are
  // each compared with the reference.
  const Outcome got = remote_search({"h", "cx", "t"}, 3, 4, 3, 100, 9, path);
  EXPECT_EQ(got.eccs, want.eccs);
  EXPECT_EQ(load_postcard_eccs(path), want.eccs);
  std::remove(path.c_str());
}

}  // namespace
}  // namespace vk

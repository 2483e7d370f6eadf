// Search throughput against the evaluator's own rate on the same circuits:
// after a search, every extended circuit is replayed through key_and_pairs
// alone, so the ratio is the share of time the search spends evaluating.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <vector>

#include <tbb/global_control.h>
#include <tbb/info.h>

#include "core/hooks.h"
#include "core/perf.h"
#include "search/bfs.h"
#include "search/raw_eccs.h"
#include "search/testing.h"

namespace vk {
namespace {

// Thread CPU time, user and system: the machine is shared, so wall time would
// count others' work. System time is mostly the kernel clearing the pages a
// growing map touches for the first time (slow on virtual machines).
struct Cpu {
  double user = 0, sys = 0;
  // The total from the precise thread clock, the split from getrusage.
  static Cpu now() {
    const double total = perf::thread_cpu_seconds();
    rusage u;
    getrusage(RUSAGE_THREAD, &u);
    const double sys = static_cast<double>(u.ru_stime.tv_sec) + static_cast<double>(u.ru_stime.tv_usec) * 1e-6;
    return {total - sys, sys};
  }
  double total() const { return user + sys; }
  Cpu operator-(const Cpu& o) const { return {user - o.user, sys - o.sys}; }
};

void search_against_evaluator(unsigned n, std::uint64_t max_size) {
  Rng rng({n, max_size, 7, 11});
  const Evaluator ev(n, rng);
  const std::vector<Gate16> gate_set = {gates::h(), gates::cx(), gates::t()};
  const std::vector<Instr32> L = instructions_from_gates(gate_set, n);

  // Both sides on this thread alone: the pool would hide the search's own
  // cost from this thread's clock.
  const tbb::global_control one_thread(tbb::global_control::max_allowed_parallelism, 1);
  struct Quiet : LineSink {
    void write_line(std::string_view) override {}
  } quiet;
  set_line_sinks(&quiet, nullptr);
  // The machine is shared: each side runs `rounds` times and keeps its best
  // time, alternating so that both see the same background load.
  constexpr int rounds = 3;
  Cpu search_t{1e300, 0};
  double eval_s = 1e300;
  std::optional<SearchResult> kept;
  std::uint64_t sink = 0, evals = 0;
  for (int round = 0; round < rounds; ++round) {
    kept.reset();
    const Cpu t0 = Cpu::now();
    SearchResult r = search(ev, L, max_size);
    const Cpu t = Cpu::now() - t0;
    if (t.total() < search_t.total()) search_t = t;

    // The extended circuits, in queue order: the first circuit of every class
    // shorter than max_size.
    std::vector<std::vector<Instr32>> extended;
    for (std::size_t i = 0; i < r.map.num_classes(); ++i) {
      const CircuitECC& c = r.map.class_at(i);
      if (c.size < max_size) extended.push_back(r.map.arena().instrs_of(c.circuits.front().node));
    }
    PermPairs pairs;
    evals = 0;
    const Cpu t1 = Cpu::now();
    for (std::vector<Instr32>& c : extended) {
      for (const Instr32 i : L) {
        c.push_back(i);
        sink ^= ev.key_and_pairs(c, pairs);
        c.pop_back();
        ++evals;
      }
    }
    eval_s = std::min(eval_s, (Cpu::now() - t1).total());
    kept.emplace(std::move(r));
  }
  set_line_sinks(nullptr, nullptr);
  perf::keep(sink);
  const SearchResult& r = *kept;
  std::size_t entries = 0;
  for (std::size_t i = 0; i < r.map.num_classes(); ++i) entries += r.map.class_at(i).circuits.size();
  const double circs = static_cast<double>(r.counters.circs);
  const double search_rate = circs / search_t.total();
  const double eval_rate = static_cast<double>(evals) / eval_s;
  std::printf(
      "search h,cx,t n=%u max_size=%llu: %zu classes, %llu evals, %.3f s CPU (%.3f s system), %.3f M evals/s; "
      "evaluator alone %.3f M evals/s; search at %.0f%% of the evaluator (%.0f%% without system time); "
      "%zu entries, %.1f map bytes/entry\n",
      n, static_cast<unsigned long long>(max_size), r.map.num_classes(),
      static_cast<unsigned long long>(r.counters.circs), search_t.total(), search_t.sys, search_rate / 1e6,
      eval_rate / 1e6, 100.0 * search_rate / eval_rate, 100.0 * circs / search_t.user / eval_rate, entries,
      static_cast<double>(r.map.memory_bytes()) / static_cast<double>(entries));
}

double process_cpu_seconds() {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Whether two maps hold the same classes in the same order, entry for entry
// (nodes, pairs, end gates, sizes) and the same key index.
bool same_map(const RawECCs& a, const RawECCs& b) {
  if (a.num_classes() != b.num_classes() || a.arena().size() != b.arena().size()) return false;
  for (std::size_t i = 0; i < a.arena().size(); ++i) {
    const CircuitNode &x = a.arena()[static_cast<std::uint32_t>(i)], &y = b.arena()[static_cast<std::uint32_t>(i)];
    if (x.parent != y.parent || !(x.instr == y.instr)) return false;
  }
  for (std::size_t i = 0; i < a.num_classes(); ++i) {
    const CircuitECC &x = a.class_at(i), &y = b.class_at(i);
    if (x.size != y.size || x.circuits.size() != y.circuits.size()) return false;
    if (!std::ranges::equal(x.front_gates(), y.front_gates()) || !std::ranges::equal(x.back_gates(), y.back_gates()))
      return false;
    for (std::size_t k = 0; k < x.circuits.size(); ++k) {
      const CircuitEntry &e = x.circuits[k], &f = y.circuits[k];
      if (e.node != f.node || !(e.front_perm == f.front_perm) || !(e.back_perm == f.back_perm)) return false;
    }
  }
  bool keys = true;
  RawECCsPeer::for_each_keyed(
      a, [&](std::uint64_t key, const CircuitECC&) { keys &= a.class_index(key) == b.class_index(key); });
  return keys;
}

// The same search on one thread (one shard) and on `threads` threads (as many
// shards), alternating, best wall time of each side; the maps must agree
// entry for entry.
void search_threads(unsigned n, std::uint64_t max_size, unsigned threads) {
  Rng rng({n, max_size, 7, 11});
  const Evaluator ev(n, rng);
  const std::vector<Gate16> gate_set = {gates::h(), gates::cx(), gates::t()};
  const std::vector<Instr32> L = instructions_from_gates(gate_set, n);
  struct Quiet : LineSink {
    void write_line(std::string_view) override {}
  } quiet;
  set_line_sinks(&quiet, nullptr);
  double wall[2] = {1e300, 1e300}, cpu[2] = {0, 0};
  std::optional<SearchResult> kept[2];
  bool same = true;
  for (int round = 0; round < 3; ++round) {
    for (int side = 0; side < 2; ++side) {
      const unsigned t = side == 0 ? 1 : threads;
      const double c0 = process_cpu_seconds();
      const auto t0 = std::chrono::steady_clock::now();
      SearchResult r = search(ev, L, max_size, nullptr, PairOrder::rendered, SearchOptions{t, t});
      const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      if (s < wall[side]) {
        wall[side] = s;
        cpu[side] = process_cpu_seconds() - c0;
      }
      kept[side].reset();
      kept[side].emplace(std::move(r));
    }
    same &= same_map(kept[0]->map, kept[1]->map);
  }
  const std::size_t classes = kept[1]->map.num_classes();
  kept[0].reset();
  kept[1].reset();
  // Where the time goes on each side: evaluations (the pool) and admissions
  // (the shards, with the calling thread's steps between the phases, which
  // overlap the next batch's evaluations).
  SearchTimes split[2];
  for (int side = 0; side < 2; ++side) {
    const unsigned t = side == 0 ? 1 : threads;
    (void)search(ev, L, max_size, &split[side], PairOrder::rendered, SearchOptions{t, t});
  }
  set_line_sinks(nullptr, nullptr);
  std::printf(
      "search split h,cx,t n=%u max_size=%llu: 1 thread: evaluate %.3f s CPU, admit %.3f s CPU (%.3f s between the "
      "phases); %u threads: evaluate %.3f s CPU, admit %.3f s CPU (%.3f s between the phases)\n",
      n, static_cast<unsigned long long>(max_size), split[0].evaluate, split[0].insert, split[0].between, threads,
      split[1].evaluate, split[1].insert, split[1].between);
  std::printf(
      "search threads h,cx,t n=%u max_size=%llu: %zu classes; 1 thread %.3f s wall (%.3f s CPU); %u threads %.3f s "
      "wall (%.3f s CPU); speedup %.2fx%s\n",
      n, static_cast<unsigned long long>(max_size), classes, wall[0], cpu[0], threads, wall[1], cpu[1],
      wall[0] / wall[1], same ? ", maps identical" : " (MAPS DIFFER)");
}

// The cost of offering symmetric circuits' pairs in rendered order: the same
// search with the evaluator's order, alternating, best of six each, on one
// thread (so the thread's CPU time is the whole search's).
void pair_order_cost(const char* label, const std::vector<Gate16>& gate_set, unsigned n, std::uint64_t max_size) {
  Rng rng({n, max_size, 5, 3});
  const Evaluator ev(n, rng);
  const std::vector<Instr32> L = instructions_from_gates(gate_set, n);
  struct Quiet : LineSink {
    void write_line(std::string_view) override {}
  } quiet;
  set_line_sinks(&quiet, nullptr);
  double best[2] = {1e300, 1e300};
  SearchCounters counters;
  std::size_t entries[2] = {0, 0};
  for (int round = 0; round < 6; ++round) {
    // Each order goes first in every other round.
    for (const int k : {round % 2, 1 - round % 2}) {
      const PairOrder order = k == 0 ? PairOrder::rendered : PairOrder::discovery;
      const tbb::global_control one(tbb::global_control::max_allowed_parallelism, 1);
      const double t0 = perf::thread_cpu_seconds();
      const SearchResult r = search(ev, L, max_size, nullptr, order);
      best[k] = std::min(best[k], perf::thread_cpu_seconds() - t0);
      counters = r.counters;
      entries[k] = 0;
      for (std::size_t i = 0; i < r.map.num_classes(); ++i) entries[k] += r.map.class_at(i).circuits.size();
    }
  }
  set_line_sinks(nullptr, nullptr);
  const double circs = static_cast<double>(counters.circs);
  std::printf(
      "search pair order %s n=%u max_size=%llu: %llu evals, %llu pairs; rendered order %.3f s CPU "
      "(%.3f M evals/s, %zu entries), evaluator's order %.3f s CPU (%.3f M evals/s, %zu entries); "
      "rendered/evaluator's time %.3f\n",
      label, n, static_cast<unsigned long long>(max_size), static_cast<unsigned long long>(counters.circs),
      static_cast<unsigned long long>(counters.circs_perm), best[0], circs / best[0] / 1e6, entries[0], best[1],
      circs / best[1] / 1e6, entries[1], best[0] / best[1]);
}

}  // namespace
}  // namespace vk

VK_PERF(raw_eccs_search_threads) {
  if (const char* only = std::getenv("VK_PERF_SEARCH")) {
    unsigned n = 0, m = 0;
    unsigned t = 2;
    if (std::sscanf(only, "%u:%u:%u", &n, &m, &t) >= 2) vk::search_threads(n, m, t);
    return;
  }
  const unsigned all = static_cast<unsigned>(tbb::info::default_concurrency());
  vk::search_threads(3, 7, 2);
  vk::search_threads(3, 8, 2);
  if (all > 2) vk::search_threads(3, 8, all);
  if (std::getenv("VK_PERF_BIG") != nullptr) vk::search_threads(3, 9, 2);
}

VK_PERF(raw_eccs_pair_order) {
  const std::vector<vk::Gate16> htcx = {vk::gates::h(), vk::gates::cx(), vk::gates::t()};
  vk::pair_order_cost("h,cx,t", htcx, 3, 6);
  vk::pair_order_cost("h,cx,t", htcx, 4, 5);
  vk::pair_order_cost("h,cx,t", htcx, 5, 4);
  vk::pair_order_cost("h,cx,t", htcx, 5, 5);
  vk::pair_order_cost("cx", {vk::gates::cx()}, 5, 6);
}

VK_PERF(raw_eccs_search) {
  // VK_PERF_SEARCH="n:max_size" runs that one case only.
  if (const char* only = std::getenv("VK_PERF_SEARCH")) {
    unsigned n = 0, m = 0;
    if (std::sscanf(only, "%u:%u", &n, &m) == 2) vk::search_against_evaluator(n, m);
    return;
  }
  vk::search_against_evaluator(2, 6);
  vk::search_against_evaluator(3, 5);
  vk::search_against_evaluator(3, 6);
  vk::search_against_evaluator(3, 7);
  if (std::getenv("VK_PERF_BIG") != nullptr) vk::search_against_evaluator(3, 8);
}

namespace vk {
namespace {

// The map's bytes per class at a size, and how evenly 4 shards split the
// keys: what a map cut over several machines would need per shard.
void map_bytes(std::uint64_t max_size) {
  Rng rng({3, max_size, 7, 13});
  const Evaluator ev(3, rng);
  const std::vector<Instr32> L = instructions_from_gates(std::vector<Gate16>{gates::h(), gates::cx(), gates::t()}, 3);
  struct Quiet : LineSink {
    void write_line(std::string_view) override {}
  } quiet;
  set_line_sinks(&quiet, nullptr);
  constexpr unsigned kShards = 4;
  const SearchResult r = search(ev, L, max_size, nullptr, PairOrder::rendered, SearchOptions{0, kShards});
  set_line_sinks(nullptr, nullptr);
  std::size_t per_shard[kShards] = {};
  RawECCsPeer::for_each_keyed(r.map, [&](std::uint64_t key, const CircuitECC&) { ++per_shard[r.map.shard_of(key)]; });
  std::size_t entries = 0, most = 0;
  for (std::size_t i = 0; i < r.map.num_classes(); ++i) entries += r.map.class_at(i).circuits.size();
  for (const std::size_t c : per_shard) most = std::max(most, c);
  const double classes = static_cast<double>(r.map.num_classes());
  const double bytes = static_cast<double>(r.map.memory_bytes());
  std::printf(
      "map bytes h,cx,t n=3 max_size=%llu: %zu classes, %zu entries, %zu nodes; %.0f MB, %.1f bytes/class; "
      "%u shards: largest %.4f of the mean, %.1f bytes/class/shard\n",
      static_cast<unsigned long long>(max_size), r.map.num_classes(), entries, r.map.arena().size(), bytes / 1e6,
      bytes / classes, kShards, static_cast<double>(most) * kShards / classes, bytes / classes / kShards);
}

}  // namespace
}  // namespace vk

VK_PERF(raw_eccs_map_bytes) {
  // VK_PERF_MAP_BYTES="8,9,10" chooses the sizes.
  const char* sizes = std::getenv("VK_PERF_MAP_BYTES");
  if (sizes == nullptr) {
    vk::map_bytes(7);
    vk::map_bytes(8);
    if (std::getenv("VK_PERF_BIG") != nullptr) vk::map_bytes(9);
    return;
  }
  for (const char* p = sizes; *p != '\0';) {
    char* end = nullptr;
    const unsigned long m = std::strtoul(p, &end, 10);
    if (end == p) break;
    vk::map_bytes(m);
    p = *end == ',' ? end + 1 : end;
  }
}

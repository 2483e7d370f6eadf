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

// The same search on one thread and on the whole pool, alternating, best wall
// time of each side; the maps must agree entry for entry.
void search_threads(unsigned n, std::uint64_t max_size) {
  Rng rng({n, max_size, 7, 11});
  const Evaluator ev(n, rng);
  const std::vector<Gate16> gate_set = {gates::h(), gates::cx(), gates::t()};
  const std::vector<Instr32> L = instructions_from_gates(gate_set, n);
  struct Quiet : LineSink {
    void write_line(std::string_view) override {}
  } quiet;
  set_line_sinks(&quiet, nullptr);
  const int threads = tbb::info::default_concurrency();
  double wall[2] = {1e300, 1e300}, cpu[2] = {0, 0};
  std::size_t classes[2] = {0, 0};
  for (int round = 0; round < 3; ++round) {
    for (int side = 0; side < 2; ++side) {
      std::optional<tbb::global_control> limit;
      if (side == 0) limit.emplace(tbb::global_control::max_allowed_parallelism, 1);
      const double c0 = process_cpu_seconds();
      const auto t0 = std::chrono::steady_clock::now();
      const SearchResult r = search(ev, L, max_size);
      const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      if (s < wall[side]) {
        wall[side] = s;
        cpu[side] = process_cpu_seconds() - c0;
      }
      classes[side] = r.map.num_classes();
    }
  }
  // Where one thread's time goes: what the pool shares out and what stays on
  // the calling thread bound the speedup on idle cores.
  SearchTimes split;
  {
    const tbb::global_control limit(tbb::global_control::max_allowed_parallelism, 1);
    (void)search(ev, L, max_size, &split);
  }
  set_line_sinks(nullptr, nullptr);
  const double bound = (split.evaluate + split.insert) / (split.insert + split.evaluate / threads);
  std::printf(
      "search split h,cx,t n=%u max_size=%llu: evaluate %.3f s CPU (pool), insert %.3f s CPU (calling thread); "
      "bound on %d idle cores %.2fx\n",
      n, static_cast<unsigned long long>(max_size), split.evaluate, split.insert, threads, bound);
  std::printf(
      "search threads h,cx,t n=%u max_size=%llu: %zu classes; 1 thread %.3f s wall (%.3f s CPU); %d threads %.3f s "
      "wall (%.3f s CPU); speedup %.2fx%s\n",
      n, static_cast<unsigned long long>(max_size), classes[1], wall[0], cpu[0], threads, wall[1], cpu[1],
      wall[0] / wall[1], classes[0] == classes[1] ? "" : " (MAPS DIFFER)");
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
    if (std::sscanf(only, "%u:%u", &n, &m) == 2) vk::search_threads(n, m);
    return;
  }
  vk::search_threads(3, 7);
  vk::search_threads(3, 8);
  if (std::getenv("VK_PERF_BIG") != nullptr) vk::search_threads(3, 9);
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

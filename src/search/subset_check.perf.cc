// The subset check of the {h, cx, t} map of size s against the map of size
// s+1 built with the same evaluator: classes checked per second on one thread
// and on all threads, beside the search that built the larger map.
#include <sys/resource.h>
#include <tbb/info.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <vector>

#include "core/hooks.h"
#include "core/perf.h"
#include "search/bfs.h"
#include "search/raw_eccs.h"
#include "search/subset_check.h"

namespace vk {
namespace {

// CPU seconds of the whole process (all threads), user and system.
double process_cpu_seconds() {
  rusage u;
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
}

double wall_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

struct Timing {
  double wall = 1e300;
  double cpu = 0;  // of the run with the best wall time
};

// Best wall time of f over `rounds` runs inside an arena of `threads`
// threads (the machine is shared: the best run saw the least of others'
// work), with the CPU time all threads spent in that run.
template <class F>
Timing best_wall(int threads, int rounds, F&& f) {
  tbb::task_arena arena(threads);
  Timing best;
  for (int r = 0; r < rounds; ++r) {
    arena.execute([&] {
      const double c0 = process_cpu_seconds();
      const double t0 = wall_seconds();
      f();
      const double wall = wall_seconds() - t0;
      if (wall < best.wall) best = {wall, process_cpu_seconds() - c0};
    });
  }
  return best;
}

void subset_against_next(unsigned n, std::uint64_t s) {
  Rng rng({n, s, 17, 5});
  const Evaluator ev(n, rng);
  const std::vector<Gate16> gate_set = {gates::h(), gates::cx(), gates::t()};
  struct Quiet : LineSink {
    void write_line(std::string_view) override {}
  } quiet;
  set_line_sinks(&quiet, nullptr);
  const int all = tbb::info::default_concurrency();
  const SearchResult small = generate(ev, gate_set, s);
  std::optional<SearchResult> big;
  auto search_big = [&] {
    big.reset();
    big.emplace(generate(ev, gate_set, s + 1));
  };
  const double search_one = best_wall(1, 2, search_big).wall;
  const double search_all = best_wall(all, 2, search_big).wall;
  set_line_sinks(nullptr, nullptr);

  const double classes = static_cast<double>(small.map.num_classes());
  const Timing one = best_wall(1, 3, [&] { check_identity_subset(small.map, big->map, ev); });
  const Timing many = best_wall(all, 3, [&] { check_identity_subset(small.map, big->map, ev); });
  EquivalenceExporter::Stats st;
  check_identity_subset(small.map, big->map, ev, &st);
  std::printf(
      "subset_check h,cx,t n=%u size %llu vs %llu: %.0f classes; 1 thread %.3f s (%.3f s CPU), %.0f classes/s; "
      "%d threads %.3f s (%.3f s CPU), %.0f classes/s, %.2fx; search to size %llu %.3f s on 1 thread, %.3f s on %d "
      "(check at %.2fx and %.2fx its time); %.2f evaluations/class, %.0f%% of prefixes remembered, depth %zu\n",
      n, static_cast<unsigned long long>(s), static_cast<unsigned long long>(s + 1), classes, one.wall, one.cpu,
      classes / one.wall, all, many.wall, many.cpu, classes / many.wall, one.wall / many.wall,
      static_cast<unsigned long long>(s + 1), search_one, search_all, all, one.wall / search_one,
      many.wall / search_all, static_cast<double>(st.evaluations) / classes,
      100.0 * static_cast<double>(st.reused) / static_cast<double>(st.steps), st.max_depth);
}

}  // namespace
}  // namespace vk

VK_PERF(subset_check) {
  // VK_PERF_SUBSET="s" runs that size only.
  if (const char* only = std::getenv("VK_PERF_SUBSET")) {
    vk::subset_against_next(3, std::strtoull(only, nullptr, 10));
    return;
  }
  for (std::uint64_t s : {5, 6, 7}) vk::subset_against_next(3, s);
}

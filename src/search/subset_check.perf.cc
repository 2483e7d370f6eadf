// The subset check of the {h, cx, t} map of size s against the map of size
// s+1 built with the same evaluator: classes checked per second on one thread
// and on all threads, beside the search that built the larger map.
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
#include "search/raw_eccs.h"
#include "search/subset_check.h"

namespace vk {
namespace {

double wall_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Best wall time of f over `rounds` runs inside an arena of `threads`
// threads (the machine is shared: the best run saw the least of others' work).
template <class F>
double best_wall(int threads, int rounds, F&& f) {
  tbb::task_arena arena(threads);
  double best = 1e300;
  for (int r = 0; r < rounds; ++r) {
    arena.execute([&] {
      const double t0 = wall_seconds();
      f();
      best = std::min(best, wall_seconds() - t0);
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
  const SearchResult small = generate(ev, gate_set, s);
  std::optional<SearchResult> big;
  const double search_s = best_wall(1, 2, [&] {
    big.reset();
    big.emplace(generate(ev, gate_set, s + 1));
  });
  set_line_sinks(nullptr, nullptr);

  const int all = tbb::info::default_concurrency();
  const double classes = static_cast<double>(small.map.num_classes());
  const double one = best_wall(1, 3, [&] { check_identity_subset(small.map, big->map, ev); });
  const double many = best_wall(all, 3, [&] { check_identity_subset(small.map, big->map, ev); });
  std::printf(
      "subset_check h,cx,t n=%u size %llu vs %llu: %.0f classes; 1 thread %.3f s, %.0f classes/s; %d threads %.3f s, "
      "%.0f classes/s, %.2fx; search to size %llu %.3f s (check on all threads at %.2fx its time)\n",
      n, static_cast<unsigned long long>(s), static_cast<unsigned long long>(s + 1), classes, one, classes / one, all,
      many, classes / many, one / many, static_cast<unsigned long long>(s + 1), search_s, many / search_s);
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

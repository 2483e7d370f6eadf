// Simplification cost beside the search that feeds it, as a share of the
// search's own time, split into rendering and labelling every class, then
// sorting and building the result; beside it what a plain copy of the result
// costs (the lists of one class and one circuit at a time, on fresh pages).
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <vector>

#include <tbb/global_control.h>

#include "core/hooks.h"
#include "core/perf.h"
#include "search/bfs.h"
#include "search/simplify.h"

namespace vk {
namespace {

void simplify_after_search(unsigned n, std::uint64_t max_size, bool more_gates = false) {
  Rng rng({n, max_size, 7, 11});
  const Evaluator ev(n, rng);
  std::vector<Gate16> gate_set = {gates::h(), gates::cx(), gates::t()};
  if (more_gates) {
    gate_set.push_back(gates::s());
    gate_set.push_back(gates::x());
  }

  struct Quiet : LineSink {
    void write_line(std::string_view) override {}
  } quiet;
  set_line_sinks(&quiet, nullptr);
  // The search on this thread alone, so that its clock sees all of it.
  std::optional<tbb::global_control> one_thread(std::in_place, tbb::global_control::max_allowed_parallelism, 1);
  const double t0 = perf::thread_cpu_seconds();
  const SearchResult r = generate(ev, gate_set, max_size);
  const double search_s = perf::thread_cpu_seconds() - t0;
  one_thread.reset();
  set_line_sinks(nullptr, nullptr);

  // Simplify on one thread, on the thread's clock, then on the whole pool
  // (wall seconds, split into labelling and sorting and building).
  double simplify_s = 0;
  {
    tbb::global_control one(tbb::global_control::max_allowed_parallelism, 1);
    const double t1 = perf::thread_cpu_seconds();
    perf::keep(simplify(r.map));
    simplify_s = perf::thread_cpu_seconds() - t1;
  }
  SimplifyTimes times;
  const ECCs whole = simplify_timed(r.map, times);
  perf::keep(whole);
  const double t2 = perf::thread_cpu_seconds();
  const ECCs copy = whole;
  const double copy_s = perf::thread_cpu_seconds() - t2;
  perf::keep(copy);

  const int threads = static_cast<int>(tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism));
  const std::size_t circuits = whole.class_begin(whole.size());  // where a class after the last would begin
  std::size_t instr_bytes = 0;
  for (std::size_t c = 0; c < circuits; ++c) instr_bytes += whole.circuit(c).instrs.size() * sizeof(Instr32);
  const double overhead = static_cast<double>(whole.memory_bytes() - instr_bytes) / static_cast<double>(circuits);
  std::printf(
      "simplify %s n=%u max_size=%llu: %zu classes, %zu circuits; search %.3f s CPU (one thread), simplify on one "
      "thread %.3f s (%.1f%% of the search); on %d threads %.3f s wall (%.1f%%): labelling %.3f s, sorting and "
      "building %.3f s; a plain copy of the result %.3f s; %.1f bytes per circuit beyond its instructions\n",
      more_gates ? "h,cx,t,s,x" : "h,cx,t", n, static_cast<unsigned long long>(max_size), whole.size(), circuits,
      search_s, simplify_s, 100.0 * simplify_s / search_s, threads, times.label + times.build,
      100.0 * (times.label + times.build) / search_s, times.label, times.build, copy_s, overhead);
}

}  // namespace
}  // namespace vk

VK_PERF(simplify_after_search) {
  vk::simplify_after_search(2, 6);
  vk::simplify_after_search(3, 5);
  vk::simplify_after_search(3, 6);
  vk::simplify_after_search(4, 4);
  vk::simplify_after_search(5, 3);
  if (std::getenv("VK_PERF_BIG") != nullptr) {
    vk::simplify_after_search(3, 7);
    vk::simplify_after_search(4, 5);
    // The largest generate cases of the search benchmark.
    vk::simplify_after_search(3, 8);
    vk::simplify_after_search(3, 7, true);
  }
}

// The size the pipeline's goals are set at, on its own.
VK_PERF(simplify_size9) { vk::simplify_after_search(3, 9); }

// Writing and reading a collection against the search that made it: the
// Quartz export, the binary file both ways (MB/s), on thread CPU time.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <tbb/global_control.h>

#include "core/hooks.h"
#include "core/perf.h"
#include "eccs/eccs.h"
#include "eccs/eccs_file.h"
#include "eccs/quartz.h"
#include "search/bfs.h"
#include "search/raw_eccs.h"
#include "search/simplify.h"

namespace vk {
namespace {

// Seeks to the end and takes the offset as the size. A file that cannot be opened, or whose offset
// cannot be told, counts as 0 bytes, so the report shows 0.0 MB instead of the run stopping.
std::size_t file_size(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return 0;
  std::fseek(f, 0, SEEK_END);
  const long n = std::ftell(f);
  std::fclose(f);
  return n < 0 ? 0 : static_cast<std::size_t>(n);
}

// Keeps the smallest CPU time of the rounds, since the least disturbed round says most about the
// cost of f. With zero rounds the start value 1e300 comes back.
template <class F>
double best_of(int rounds, F&& f) {
  double best = 1e300;
  for (int i = 0; i < rounds; ++i) {
    const double t0 = thread_cpu_seconds();
    f();
    best = std::min(best, thread_cpu_seconds() - t0);
  }
  return best;
}

void files_against_search(unsigned n, std::uint64_t max_size) {
  Rng rng({n, max_size, 7, 11});
  const Evaluator ev(n, rng);
  const std::vector<Gate16> gate_set = {gates::h(), gates::cx(), gates::t()};
  // Swallows the lines written during the search. It must outlive its registration, so the sinks
  // are reset below while it is still in scope.
  struct Quiet : LineSink {
    void write_line(std::string_view) override {}
  } quiet;
  set_line_sinks(&quiet, nullptr);
  // The clock counts the calling thread only. With one allowed thread, TBB runs the whole search
  // there, and the measured time covers all of its work.
  std::optional<tbb::global_control> one_thread(std::in_place, tbb::global_control::max_allowed_parallelism, 1);
  const double t0 = thread_cpu_seconds();
  const SearchResult r = generate(ev, gate_set, max_size);
  const double search_s = thread_cpu_seconds() - t0;
  // Lifts the limit before simplify and the file timings.
  one_thread.reset();
  set_line_sinks(nullptr, nullptr);
  const ECCs e = simplify(r.map);

  const std::string dir = std::getenv("TMPDIR") != nullptr ? std::getenv("TMPDIR") : "/tmp";
  // The process id keeps runs that share a temporary directory apart.
  const std::string base = dir + "/vk_perf_" + std::to_string(::getpid());
  const std::string qpath = base + ".json", ppath = base + ".eccs";
  const double quartz_s = best_of(3, [&] { dump_quartz(e, qpath); });
  const double write_s = best_of(3, [&] { dump_postcard(e, ppath); });
  // Freeing a loaded value is not part of loading it.
  std::vector<ECCs> kept;
  // One slot per round: without it push_back would reallocate inside the timed lambda and charge
  // moving earlier collections to the load.
  kept.reserve(3);
  const double read_s = best_of(3, [&] { kept.push_back(load_postcard_eccs(ppath)); });
  const std::size_t loaded = kept.back().size();
  // The sizes have to be read before the files are removed.
  const double qmb = static_cast<double>(file_size(qpath)) / 1e6, pmb = static_cast<double>(file_size(ppath)) / 1e6;
  std::remove(qpath.c_str());
  std::remove(ppath.c_str());
  std::printf(
      "files h,cx,t n=%u max_size=%llu: %zu classes; search %.3f s CPU (one thread); "
      "dump_quartz %.1f MB in %.3f s (%.0f MB/s, %.0f%% of the search); dump_postcard %.1f MB in %.3f s (%.0f MB/s); "
      "from_postcard "
      "%.3f s (%.0f MB/s)%s\n",
      n, static_cast<unsigned long long>(max_size), e.size(), search_s, qmb, quartz_s, qmb / quartz_s,
      100.0 * quartz_s / search_s, pmb, write_s, pmb / write_s, read_s, pmb / read_s,
      loaded == e.size() ? "" : " (LOAD DIFFERS)");
}

}  // namespace
}  // namespace vk

// Setting VK_PERF_BIG to anything, even an empty value, adds size 8.
VK_PERF(eccs_files) {
  vk::files_against_search(3, 6);
  vk::files_against_search(3, 7);
  if (std::getenv("VK_PERF_BIG") != nullptr) vk::files_against_search(3, 8);
}

VK_PERF(eccs_files_size9) { vk::files_against_search(3, 9); }

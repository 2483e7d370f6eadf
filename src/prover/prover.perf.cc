// build_prover with the build's limits (the entry the command line uses) on
// the simplified classes of {h, cx, t} (adjoints added), on one thread and
// on two side by side. Wall seconds, since the
// pool's threads work in parallel; the machine may be shared, so compare
// the ratios of one run rather than absolute figures across runs.
#include <sys/resource.h>
#include <tbb/global_control.h>
#include <tbb/info.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "core/perf.h"
#include "prover/prover.h"
#include "search/bfs.h"
#include "search/raw_eccs.h"
#include "search/simplify.h"

namespace vk {
namespace {

double peak_rss_mib() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_maxrss) / 1024.0;
}

struct Run {
  double seconds;
  double rules_seconds;  // until the insertions start
  double cpu_seconds;
  std::uint64_t canon;
  std::size_t assumptions;
  std::size_t known;
  // What the prover holds at the end: its rule table and its known set.
  std::size_t rules_bytes;
  std::size_t known_bytes;
};

// Notes when the insertions start, so that a run tells its two phases apart.
class PhaseClock : public ProgressSink {
 public:
  void on(const SearchProgress&) override {}
  void on(const SimplifyProgress&) override {}
  void on(const SubsetCheckProgress&) override {}
  void on(const ProverBuildProgress& e) override {
    if (e.phase == ProverPhase::identities && e.done == 0) insertions_from = std::chrono::steady_clock::now();
  }
  void on(const ProofSearchProgress&) override {}
  void on(const ProofSearchLimit&) override {}
  std::chrono::steady_clock::time_point insertions_from;
};

Run timed_build_once(const ECCs& eccs, std::size_t threads) {
  tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);
  PhaseClock clock;
  set_progress_sink(&clock);
  const std::uint64_t c0 = rewrite_canonicalisations();
  const double cpu0 = perf::thread_cpu_seconds();
  const auto t0 = std::chrono::steady_clock::now();
  const IdentityProver p = build_prover(eccs, kBuildLimits);
  const auto t1 = std::chrono::steady_clock::now();
  set_progress_sink(nullptr);
  // VK_MARKS=1: the insertions' start and end on the monotonic clock, to cut
  // a profile (perf record -k CLOCK_MONOTONIC) down to them.
  if (std::getenv("VK_MARKS") != nullptr) {
    std::fprintf(stderr, "insertions from %.6f to %.6f s\n",
                 std::chrono::duration<double>(clock.insertions_from.time_since_epoch()).count(),
                 std::chrono::duration<double>(t1.time_since_epoch()).count());
  }
  const double s = std::chrono::duration<double>(t1 - t0).count();
  return {s,
          std::chrono::duration<double>(clock.insertions_from - t0).count(),
          perf::thread_cpu_seconds() - cpu0,
          rewrite_canonicalisations() - c0,
          p.assumptions.size(),
          p.known.size(),
          p.rules.memory_bytes(),
          p.known.memory_bytes()};
}

// Short builds are repeated (up to five times, about a second in all) and the
// fastest run is kept, which filters out some of the noise of a shared machine.
Run timed_build(const ECCs& eccs, std::size_t threads) {
  Run best = timed_build_once(eccs, threads);
  double spent = best.seconds;
  for (int i = 1; i < 5 && spent < 1.0; ++i) {
    const Run r = timed_build_once(eccs, threads);
    spent += r.seconds;
    if (r.seconds < best.seconds) best.seconds = r.seconds;
    if (r.rules_seconds < best.rules_seconds) best.rules_seconds = r.rules_seconds;
    if (r.cpu_seconds < best.cpu_seconds) best.cpu_seconds = r.cpu_seconds;
  }
  return best;
}

void build_case(unsigned nqubits, std::uint64_t max_size, bool all_threads_too) {
  const std::vector<Gate16> gs = {gates::h(), gates::cx(), gates::t()};
  const ECCs eccs = simplify(generate(Evaluator(nqubits), gs, max_size).map);
  std::size_t identities = 0;
  for (std::size_t k = 0; k < eccs.size(); ++k) identities += eccs.class_size(k) - 1;
  // VK_PROVER_THREADS=n runs only n threads (for profiling one of them).
  if (const char* t = std::getenv("VK_PROVER_THREADS")) {
    const Run r = timed_build_once(eccs, static_cast<std::size_t>(std::atoi(t)));
    std::printf(
        "prover build h,cx,t q=%u size=%llu on %s threads: %.3f s wall (rules %.3f s), %.3f s CPU of this thread, "
        "%zu assumed, %llu canonical forms\n",
        nqubits, static_cast<unsigned long long>(max_size), t, r.seconds, r.rules_seconds, r.cpu_seconds, r.assumptions,
        static_cast<unsigned long long>(r.canon));
    std::fflush(stdout);
    return;
  }
  const Run one = timed_build(eccs, 1);
  std::printf(
      "prover build h,cx,t q=%u size=%llu: %zu classes, %zu identities, %zu assumed, %zu known; "
      "1 thread %.3f s wall (rules %.3f s), %.3f s CPU (%.0f canonicalisations/s of CPU)",
      nqubits, static_cast<unsigned long long>(max_size), eccs.size(), identities, one.assumptions, one.known,
      one.seconds, one.rules_seconds, one.cpu_seconds, static_cast<double>(one.canon) / one.cpu_seconds);
  if (all_threads_too) {
    const std::size_t n = std::min<std::size_t>(2, static_cast<std::size_t>(tbb::info::default_concurrency()));
    const Run all = timed_build(eccs, n);
    std::printf("; %zu threads %.3f s wall (rules %.3f s; %.2fx, %.0f canonicalisations/s)%s", n, all.seconds,
                all.rules_seconds, one.seconds / all.seconds, static_cast<double>(all.canon) / all.seconds,
                all.assumptions == one.assumptions ? "" : " ASSUMPTIONS DIFFER");
  }
  constexpr double kMiB = 1024.0 * 1024.0;
  std::printf(
      "; rule table %.0f MiB (%zu keys), known %.0f MiB (%.0f bytes a member); peak RSS %.0f MiB\n",
      static_cast<double>(one.rules_bytes) / kMiB, eccs.class_begin(eccs.size() - 1) + eccs.class_size(eccs.size() - 1),
      static_cast<double>(one.known_bytes) / kMiB,
      one.known == 0 ? 0.0 : static_cast<double>(one.known_bytes) / static_cast<double>(one.known), peak_rss_mib());
  std::fflush(stdout);
}

}  // namespace

// Sizes grow until a case takes long. VK_PROVER_CASES="q:s,q:s,..." runs
// only the cases given (for profiling), VK_PROVER_THREADS=n only one build on
// n threads, VK_PROVER_BIG=1 adds 4 qubits at 5 and 3 qubits at 6 and 7.
VK_PERF(prover_build) {
  if (const char* only = std::getenv("VK_PROVER_CASES")) {
    unsigned q = 0;
    unsigned long long s = 0;
    int used = 0;
    while (std::sscanf(only, "%u:%llu%n", &q, &s, &used) == 2) {
      build_case(q, s, true);
      only += used;
      if (*only == ',') ++only;
    }
    return;
  }
  for (const std::uint64_t s : {5u, 6u, 7u}) build_case(1, s, true);
  for (const std::uint64_t s : {3u, 4u, 5u}) build_case(2, s, true);
  for (const std::uint64_t s : {3u, 4u, 5u}) build_case(3, s, true);
  if (std::getenv("VK_PROVER_BIG") != nullptr) {
    build_case(4, 5, true);
    build_case(3, 6, true);
    build_case(3, 7, true);
  }
}

}  // namespace vk

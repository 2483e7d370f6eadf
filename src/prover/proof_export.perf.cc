// Proof export for every derived identity of the {h, cx, t} provers (the
// cases of the prover build benchmark), one call each and as one batch, with
// the prover's memo of passes new (cold) and kept from earlier rounds (warm),
// against the answering search each export starts from; and saving and
// loading the largest of those provers.
// Wall seconds on a possibly shared machine: compare ratios within one run.
#include <sys/resource.h>
#include <unistd.h>

#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include <tbb/global_control.h>

#include "core/hooks.h"
#include "core/perf.h"
#include "prover/proof_export.h"
#include "prover/prover_file.h"
#include "search/bfs.h"
#include "search/raw_eccs.h"
#include "search/simplify.h"

namespace vk {
namespace {

// CPU seconds of every thread of the process (the pass runs on the pool).
double process_cpu_seconds() {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The peak resident size since the last reset, in MiB (Linux: VmHWM, reset
// by writing 5 to clear_refs); the process's lifetime peak elsewhere.
void reset_peak() {
  std::ofstream f("/proc/self/clear_refs");
  if (f) f << "5";
}
double peak_mib() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
  }
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_maxrss) / 1024.0;
}

class Quiet final : public LineSink {
 public:
  Quiet() { set_line_sinks(this, this); }
  ~Quiet() override { set_line_sinks(nullptr, nullptr); }
  void write_line(std::string_view) override { ++lines; }
  std::size_t lines = 0;
};

IdentityProver prover_of(unsigned nqubits, std::uint64_t max_size, std::vector<IdentityCirc>* identities) {
  const std::vector<Gate16> gs = {gates::h(), gates::cx(), gates::t()};
  Quiet quiet;
  const ECCs eccs = simplify(generate(Evaluator(nqubits), gs, max_size).map);
  if (identities != nullptr) {
    for (const auto& rec : to_identity_circuits(eccs)) identities->push_back(std::get<0>(rec));
    std::sort(identities->begin(), identities->end());
    identities->erase(std::unique(identities->begin(), identities->end()), identities->end());
  }
  return build_from_eccs(eccs);
}

// Timings of one kind of run: the first round and the best of the others.
struct Rounds {
  double first = 0, first_cpu = 0, best = 1e300, best_cpu = 1e300;
  std::uint64_t first_canon = 0, best_canon = 0;
  template <class F>
  void run(int round, F&& f) {
    const auto t0 = std::chrono::steady_clock::now();
    const double c0 = process_cpu_seconds();
    const std::uint64_t n0 = rewrite_canonicalisations();
    f();
    const double wall = seconds_since(t0), cpu = process_cpu_seconds() - c0;
    const std::uint64_t canon = rewrite_canonicalisations() - n0;
    if (round == 0) {
      first = wall;
      first_cpu = cpu;
      first_canon = canon;
    } else {
      best_canon = wall < best ? canon : best_canon;
      best = std::min(best, wall);
      best_cpu = std::min(best_cpu, cpu);
    }
  }
};

double ratio(double a, double b) { return b > 0 ? a / b : 0.0; }

void export_case(unsigned nqubits, std::uint64_t max_size) {
  std::vector<IdentityCirc> ids;
  const IdentityProver p = prover_of(nqubits, max_size, &ids);
  std::vector<IdentityCirc> derived;
  for (IdentityCirc& id : ids) {
    if (id.len() > 0 && std::find(p.assumptions.begin(), p.assumptions.end(), id) == p.assumptions.end())
      derived.push_back(std::move(id));
  }
  constexpr ProverLimits limits = kBuildLimits;
  Quiet quiet;
  // Five rounds, alternating. The first round starts each kind of export
  // with the prover's memo of passes dropped (cold); the later ones keep it,
  // as a user's later exports of one prover do (warm), and the best of them
  // counts. The answering search has no memo; its per-thread caches of
  // block lookups and rewritten forms (which the exports use too) are warm
  // from the build in every round, and from the one-call exports for the
  // first batch. A last run has both cold.
  Rounds search, exported, batch;
  std::size_t proofs = 0, entries = 0, batch_proofs = 0;
  ProofExportCounts cold0, cold1, warm0, warm1;
  // VK_EXPORT_ROUNDS=N runs N rounds instead (for profiles; at least 2).
  const int rounds = std::max(2, std::getenv("VK_EXPORT_ROUNDS") ? std::atoi(std::getenv("VK_EXPORT_ROUNDS")) : 5);
  for (int round = 0; round < rounds; ++round) {
    search.run(round, [&] {
      for (const IdentityCirc& id : derived) perf::keep(prove_identity_with_visited(p, id, limits));
    });
    if (round == 0) {
      p.export_memo.drop();
      cold0 = proof_export_counts();
    }
    warm0 = proof_export_counts();
    exported.run(round, [&] {
      proofs = entries = 0;
      for (const IdentityCirc& id : derived) {
        if (const std::optional<Proof> proof = export_proof(p, id, limits)) {
          ++proofs;
          entries += proof->entries.size();
        }
      }
    });
    warm1 = proof_export_counts();
    if (round == 0) {
      cold1 = proof_export_counts();
      p.export_memo.drop();
    }
    batch.run(round, [&] {
      batch_proofs = 0;
      for (const std::optional<Proof>& proof : export_proofs(p, derived, limits)) batch_proofs += proof.has_value();
    });
  }
  // Both cold: each on a new thread (no per-thread caches of block lookups
  // and rewritten forms), the pool held to that thread, no memo kept.
  Rounds fresh_search, fresh_export;
  {
    const tbb::global_control one_thread(tbb::global_control::max_allowed_parallelism, 1);
    std::thread([&] {
      fresh_search.run(0, [&] {
        for (const IdentityCirc& id : derived) perf::keep(prove_identity_with_visited(p, id, limits));
      });
    }).join();
    p.export_memo.drop();
    std::thread([&] {
      fresh_export.run(0, [&] {
        for (const IdentityCirc& id : derived) perf::keep(export_proof(p, id, limits));
      });
    }).join();
  }
  const auto per = [](std::uint64_t a, std::uint64_t b) {
    return b ? static_cast<double>(a) / static_cast<double>(b) : 0.0;
  };
  const std::uint64_t expansions = cold1.expansions - cold0.expansions, n = cold1.exports - cold0.exports;
  std::printf(
      "proof export h,cx,t q=%u size=%llu: %zu derived identities, %zu proofs (%zu in a batch), mean size %.2f "
      "entries (goal: export/search <= 2)\n"
      "  one call each, cold (first round, no memo kept): export %.4f s wall, %.4f s CPU, %llu canonical forms; "
      "search %.4f s wall, %.4f s CPU, %llu canonical forms; export/search %.2fx wall, %.2fx CPU\n"
      "  one call each, warm (best of rounds 2-5, memo kept): export %.4f s wall (%.0f proofs/s), %.4f s CPU, "
      "%llu canonical forms; search %.4f s wall, %.4f s CPU, %llu canonical forms; export/search %.2fx wall, "
      "%.2fx CPU\n"
      "  one batch, cold (no memo kept; rewritten forms warm from the calls before): export %.4f s wall, %.4f s CPU, "
      "%llu canonical forms, export/search %.2fx wall; warm: "
      "export %.4f s wall, %.4f s CPU, %llu canonical forms, export/search %.2fx wall, %.2fx CPU\n"
      "  cold exports, per proof: %.1f states visited by the answering search, %.1f expanded nodes, %.1f nodes "
      "filed, %.1f canonical forms; per expansion: "
      "%.1f rewrites looked at, %.2f steps attached, %.1f frontier entries taken, %.1f nodes walked; time: answering "
      "searches %.5f s, proof tables %.5f s; "
      "last warm round: answering searches %.5f s, proof tables %.5f s\n"
      "  both cold, one thread (new thread without per-thread caches, no memo): export %.4f s, %llu canonical "
      "forms; search %.4f s, %llu canonical forms; export/search %.2fx\n",
      nqubits, static_cast<unsigned long long>(max_size), derived.size(), proofs, batch_proofs,
      proofs ? static_cast<double>(entries) / static_cast<double>(proofs) : 0.0, exported.first, exported.first_cpu,
      static_cast<unsigned long long>(exported.first_canon), search.first, search.first_cpu,
      static_cast<unsigned long long>(search.first_canon), ratio(exported.first, search.first),
      ratio(exported.first_cpu, search.first_cpu), exported.best, ratio(static_cast<double>(proofs), exported.best),
      exported.best_cpu, static_cast<unsigned long long>(exported.best_canon), search.best, search.best_cpu,
      static_cast<unsigned long long>(search.best_canon), ratio(exported.best, search.best),
      ratio(exported.best_cpu, search.best_cpu), batch.first, batch.first_cpu,
      static_cast<unsigned long long>(batch.first_canon), ratio(batch.first, search.first), batch.best, batch.best_cpu,
      static_cast<unsigned long long>(batch.best_canon), ratio(batch.best, search.best),
      ratio(batch.best_cpu, search.best_cpu), per(cold1.visited - cold0.visited, n), per(expansions, n),
      per(cold1.nodes - cold0.nodes, n), per(exported.first_canon, n),
      per(cold1.rewrites_looked_at - cold0.rewrites_looked_at, expansions), per(cold1.steps - cold0.steps, expansions),
      per(cold1.pops - cold0.pops, expansions), per(cold1.walked - cold0.walked, expansions),
      cold1.search_seconds - cold0.search_seconds, cold1.table_seconds - cold0.table_seconds,
      warm1.search_seconds - warm0.search_seconds, warm1.table_seconds - warm0.table_seconds, fresh_export.first,
      static_cast<unsigned long long>(fresh_export.first_canon), fresh_search.first,
      static_cast<unsigned long long>(fresh_search.first_canon), ratio(fresh_export.first, fresh_search.first));
  std::fflush(stdout);
}

void file_case(unsigned nqubits, std::uint64_t max_size) {
  const IdentityProver p = prover_of(nqubits, max_size, nullptr);
  const std::string path = "/tmp/vk_perf_prover_" + std::to_string(::getpid()) + ".bin";
  double save = 1e300, load = 1e300, save_cpu = 1e300, load_cpu = 1e300, save_peak = 0, load_peak = 0;
  std::size_t bytes = 0;
  bool same = true;
  for (int round = 0; round < 5; ++round) {
    // A new file each time: truncating one that holds data makes some file
    // systems flush it first.
    std::remove(path.c_str());
    reset_peak();
    double base = peak_mib();
    auto t0 = std::chrono::steady_clock::now();
    double c0 = perf::thread_cpu_seconds();
    dump_prover_postcard(p, path);
    save_cpu = std::min(save_cpu, perf::thread_cpu_seconds() - c0);
    save = std::min(save, seconds_since(t0));
    save_peak = std::max(save_peak, peak_mib() - base);
    std::ifstream f(path, std::ios::binary | std::ios::ate);
    bytes = static_cast<std::size_t>(f.tellg());
    reset_peak();
    base = peak_mib();
    t0 = std::chrono::steady_clock::now();
    c0 = perf::thread_cpu_seconds();
    const IdentityProver back = load_prover_postcard(path);
    load_cpu = std::min(load_cpu, perf::thread_cpu_seconds() - c0);
    load = std::min(load, seconds_since(t0));
    load_peak = std::max(load_peak, peak_mib() - base);
    same = same && back == p;
  }
  std::remove(path.c_str());
  const double mb = static_cast<double>(bytes) / 1e6;
  std::printf(
      "prover file h,cx,t q=%u size=%llu: %zu assumptions, %zu known, %zu rule entries, %.2f MB; "
      "save %.4f s wall, %.0f MB/s wall, %.0f MB/s CPU, +%.1f MiB peak; "
      "load %.4f s wall, %.0f MB/s wall, %.0f MB/s CPU, +%.1f MiB peak (goal >= 200 MB/s)%s\n",
      nqubits, static_cast<unsigned long long>(max_size), p.assumptions.size(), p.known.size(), p.rules.size(), mb,
      save, mb / save, mb / save_cpu, save_peak, load, mb / load, mb / load_cpu, load_peak,
      same ? "" : " LOADED PROVER DIFFERS");
  std::fflush(stdout);
}

}  // namespace

// The three-qubit size-5 prover (minute-scale to build) with VK_PROVER_BIG=1.
VK_PERF(proof_export) {
  const bool big = std::getenv("VK_PROVER_BIG") != nullptr;
  for (const std::uint64_t s : {3u, 4u, 5u}) export_case(2, s);
  for (const std::uint64_t s : {3u, 4u}) export_case(3, s);
  if (big) export_case(3, 5);
}

VK_PERF(prover_file) {
  const bool big = std::getenv("VK_PROVER_BIG") != nullptr;
  file_case(3, big ? 5 : 4);
}

}  // namespace vk

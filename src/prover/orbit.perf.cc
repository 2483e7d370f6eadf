// What the canonical form's lack of idempotence costs a build. The canonical
// form of an identity is not always its own canonical form (a second
// application can give another member of the same orbit of rotations and
// relabellings), so a build can search for an identity whose orbit it
// already knows. This case replays the build of the {h, cx, t} classes on
// three qubits identity by identity and counts, for every search it starts,
// whether a form that is the same on the whole orbit (the least member of the
// cycle that repeated canonicalisation ends in) was already known: such a
// search, its time, the states it adds and an assumption it makes would all
// be saved by that form. Size 8 (about a minute) with VK_PROVER_BIG=1.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "core/hooks.h"
#include "core/perf.h"
#include "prover/prover.h"
#include "search/bfs.h"
#include "search/raw_eccs.h"
#include "search/simplify.h"

namespace vk {
namespace {

class Quiet final : public LineSink {
 public:
  Quiet() { set_line_sinks(this, this); }
  ~Quiet() override { set_line_sinks(nullptr, nullptr); }
  void write_line(std::string_view) override {}
};

// The least member of the cycle that canonicalising id again and again ends
// in: the same for every identity whose canonical forms meet.
Circ orbit_form(const Circ& id, std::uint64_t& steps) {
  std::vector<Circ> seen{id};
  for (;;) {
    Circ next = rotate_representative(seen.back()).inner();
    ++steps;
    for (std::size_t i = 0; i < seen.size(); ++i) {
      if (seen[i] == next) return *std::min_element(seen.begin() + static_cast<std::ptrdiff_t>(i), seen.end());
    }
    seen.push_back(std::move(next));
  }
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void orbit_case(std::uint64_t max_size) {
  const std::vector<Gate16> gs = {gates::h(), gates::cx(), gates::t()};
  Quiet quiet;
  const ECCs eccs = simplify(generate(Evaluator(3), gs, max_size).map);
  std::vector<IdentityCirc> ids;
  for (const auto& rec : to_identity_circuits(eccs)) ids.push_back(std::get<0>(rec));
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  // The rule table of the build, without its searches (a count limit of
  // zero gives up at once).
  IdentityProver q;
  q.rules = build_prover(eccs, {kBuildLimits.additional_size, 0}).rules;

  IdentitySet forms;  // orbit forms of the known identities
  std::size_t formed = 0;
  std::uint64_t steps = 0;
  std::size_t searches = 0, avoidable = 0, assumed = 0, avoidable_assumed = 0;
  std::size_t avoidable_states = 0;
  double total_s = 0, avoidable_s = 0, forms_s = 0;
  for (const IdentityCirc& id : ids) {
    if (id.len() == 0 || q.known.contains(id)) continue;
    auto t0 = std::chrono::steady_clock::now();
    const bool saved = forms.contains(orbit_form(id.inner(), steps));
    forms_s += seconds_since(t0);
    const std::size_t before = q.known.size();
    t0 = std::chrono::steady_clock::now();
    const bool a = add_identity(q, id, kBuildLimits);
    const double s = seconds_since(t0);
    ++searches;
    total_s += s;
    assumed += a;
    if (saved) {
      ++avoidable;
      avoidable_s += s;
      avoidable_states += q.known.size() - before;
      avoidable_assumed += a;
    }
    t0 = std::chrono::steady_clock::now();
    for (; formed < q.known.size(); ++formed) forms.insert(orbit_form(q.known.view(formed).circ(), steps));
    forms_s += seconds_since(t0);
  }
  std::printf(
      "orbit form h,cx,t q=3 size=%llu: %zu identities, %zu top-level searches, %zu assumed; %zu searches "
      "(%.2f %%) for identities whose orbit was known, %.3f s of %.3f s searching (%.2f %%), %zu of %zu known "
      "states (%.2f %%), %zu assumptions among them; %zu known identities have %zu orbit forms (%.2f %% "
      "collapse); the forms cost %llu canonical forms, %.3f s\n",
      static_cast<unsigned long long>(max_size), ids.size(), searches, assumed, avoidable,
      searches ? 100.0 * static_cast<double>(avoidable) / static_cast<double>(searches) : 0.0, avoidable_s, total_s,
      total_s > 0 ? 100.0 * avoidable_s / total_s : 0.0, avoidable_states, q.known.size(),
      q.known.size() ? 100.0 * static_cast<double>(avoidable_states) / static_cast<double>(q.known.size()) : 0.0,
      avoidable_assumed, q.known.size(), forms.size(),
      q.known.size() ? 100.0 * (1.0 - static_cast<double>(forms.size()) / static_cast<double>(q.known.size())) : 0.0,
      static_cast<unsigned long long>(steps), forms_s);
  std::fflush(stdout);
}

}  // namespace

VK_PERF(prover_orbit_form) {
  for (const std::uint64_t s : {6u, 7u}) orbit_case(s);
  if (std::getenv("VK_PROVER_BIG") != nullptr) orbit_case(8);
}

}  // namespace vk

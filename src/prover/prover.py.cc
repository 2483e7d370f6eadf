// Python class IdentityProver: no Python constructor; made by build_from_eccs
// (and by the loader of prover files). Searches and passes run with the
// interpreter lock held; the pass's pool threads never touch Python objects.
#include "prover/prover.h"

#include "eccs/eccs_file.h"
#include "prover/proof_export.h"
#include "prover/prover_file.h"
#include "prover/prune.h"

#include "python/values.h"

namespace bind {

// A set of identities goes to Python as a new `set` of new IdentityCirc objects.
template <>
struct Convert<vk::IdentitySet> {
  // Members are read in the set's insertion order, but a Python set keeps no order, so callers
  // can't recover it from the result. Until the last line, `out` owns the half-filled set, so an
  // interrupt or a failed conversion leaves nothing behind.
  static PyObject* to(const vk::IdentitySet& s) {
    Ref out = checked(PySet_New(nullptr));
    for (std::size_t i = 0, n = s.size(); i < n; ++i) {
      // Polled once per 4096 members, first at i = 4095 and next at i = 8191, so a big set can be
      // interrupted without a check on each member. A set of fewer members never polls.
      if ((i & 4095) == 4095) vk::poll_interrupt();
      Ref id = to_py(s.view(i).identity());
      // PySet_Add takes its own reference, so `id` may let go of its one at the end of the turn.
      // On failure it returns -1 with the Python error already set, which is why the exception
      // carries no message of its own.
      if (PySet_Add(out.get(), id.get()) < 0) throw PyErrSet();
    }
    return out.release();
  }
};

}  // namespace bind

namespace vk::py {
namespace {

// Takes no limits. Its searches use the fixed subset table: one-qubit classes up to size 10 reach
// a state of 20 instructions and fail here, while `build_with` completes on them.
IdentityProver build(const ECCs& eccs) { return build_from_eccs(eccs); }

IdentityProver build_with(const ECCs& eccs, std::optional<std::uint64_t> additional_size,
                          std::optional<std::uint64_t> count_limit) {
  // Each limit falls back on its own: additional_size=2 alone gives {2, kBuildLimits.count_limit}.
  // An explicit 0 is a value and stays 0.
  const ProverLimits limits{additional_size.value_or(kBuildLimits.additional_size),
                            count_limit.value_or(kBuildLimits.count_limit)};
  // With an allowance of 3, classes whose longest identity has 61 instructions are accepted (61 +
  // 3 = 64), and 62 is refused.
  return build_prover(eccs, limits);
}

// The methods that change the prover let go of the passes its exports kept
// (they describe the prover as it was; the next export would make a new memo
// anyway), also when they fail part way.
struct DropsExportMemo {
  // A reference, so the guard must not outlive the prover. Const is enough because the memo can be
  // dropped through a const prover, just as the exports fill it through one.
  const IdentityProver& p;
  // Runs after the return value is made, or while an exception unwinds. Destructors are noexcept
  // by default, so an exception from drop() would end the process.
  ~DropsExportMemo() { p.export_memo.drop(); }
};

// True can also mean that a shorter identity was assumed: a search that meets a state shorter than
// its start goes on by inserting that state instead, as LiteralProver in the tests spells out.
bool add(IdentityProver& p, const IdentityCirc& identity, std::uint64_t additional_size, std::uint64_t count_limit) {
  // Must be a named local. A temporary would drop the memo at the end of this statement, before
  // the prover changes.
  const DropsExportMemo drop{p};
  // Both limits have the same type, so swapping them would still compile. With {2, 50}, an
  // identity of 6 instructions may grow to states of 8, and the 51st queued state ends the search
  // with an assumption.
  return add_identity(p, identity, {additional_size, count_limit});
}

// Takes the prover non-const and drops the memo, so treat it as a change to the prover;
// `prove_with_visited` is the const counterpart.
std::tuple<IdentitySet, bool> add_search(IdentityProver& p, const IdentityCirc& identity, std::uint64_t additional_size,
                                         std::uint64_t count_limit) {
  const DropsExportMemo drop{p};
  RecordingResult r = add_identity_search(p, identity, {additional_size, count_limit});
  return {std::move(r.visited), r.assumed};
}

// An empty result means proved, the reverse of the exports below, where empty means not proved.
std::optional<IdentityCirc> prove(const IdentityProver& p, const IdentityCirc& identity, std::uint64_t additional_size,
                                  std::uint64_t count_limit) {
  return prove_identity(p, identity, {additional_size, count_limit});
}

// The visited set comes second here but first in `add_search`; Python callers unpack by position,
// so neither order can change alone.
std::tuple<std::optional<IdentityCirc>, IdentitySet> prove_with_visited(const IdentityProver& p,
                                                                        const IdentityCirc& identity,
                                                                        std::uint64_t additional_size,
                                                                        std::uint64_t count_limit) {
  AnswerResult r = prove_identity_with_visited(p, identity, {additional_size, count_limit});
  return {std::move(r.unproved), std::move(r.visited)};
}

// Unlike `export_with`, passes no reach, so the identity length is limited as in the provers of
// `build`.
std::optional<Proof> export_one(const IdentityProver& p, const IdentityCirc& identity, std::uint64_t additional_size,
                                std::uint64_t count_limit) {
  return export_proof(p, identity, {additional_size, count_limit});
}

std::optional<Proof> export_with(const IdentityProver& p, const IdentityCirc& identity,
                                 std::optional<std::uint64_t> additional_size,
                                 std::optional<std::uint64_t> count_limit) {
  // The same fallback as in `build_with`, so an export without arguments searches as far as a
  // default build did. Smaller defaults here could fail to prove what that build derived.
  const ProverLimits limits{additional_size.value_or(kBuildLimits.additional_size),
                            count_limit.value_or(kBuildLimits.count_limit)};
  // any_length generates connected subsets instead of reading the table, which provers made by
  // `build_with` need for their long identities.
  return export_proof(p, identity, limits, SubsetReach::any_length);
}

std::vector<std::optional<Proof>> export_many(const IdentityProver& p, const std::vector<IdentityCirc>& identities,
                                              std::optional<std::uint64_t> additional_size,
                                              std::optional<std::uint64_t> count_limit) {
  const ProverLimits limits{additional_size.value_or(kBuildLimits.additional_size),
                            count_limit.value_or(kBuildLimits.count_limit)};
  return export_proofs(p, identities, limits, SubsetReach::any_length);
}

// Returned by value, so changing the Python list leaves the prover's assumptions alone.
std::vector<IdentityCirc> get_assumed(const IdentityProver& p) { return p.assumptions; }

void dump_postcard(const IdentityProver& p, bind::Path filepath) { dump_prover_postcard(p, filepath.value); }
IdentityProver from_postcard(bind::Path filepath) { return load_prover_postcard(filepath.value); }

// One pass, not a search. Results come in subset order on any thread count, with repeats kept. The
// allowance is counted from the replaced block: with 2, x may become h z h, taking 34 instructions
// to 36.
std::vector<IdentityCirc> par_apply(const IdentityProver& p, const IdentityCirc& identity,
                                    std::uint64_t additional_size) {
  return apply_rules(p, identity, additional_size);
}

// A class of four circuits has three pairs, all with the first circuit. If two are dropped, `kept`
// holds a class of two circuits and `dropped` gets two entries.
std::tuple<ECCs, std::vector<DroppedPair>> prune(const IdentityProver& p, const ECCs& eccs, std::uint64_t max_size) {
  PrunedRules r = prune_rules(p, eccs, max_size);
  return {std::move(r.kept), std::move(r.dropped)};
}

}  // namespace

PyTypeObject* identityprover_type() {
  // Static because the returned type pointer must stay valid after the call.
  static bind::Class<IdentityProver> cls("IdentityProver", nullptr,
                                         "Rule-based prover for circuit identities.\n\n"
                                         "The prover is built from ECCs, extracts assumed rules, and can then:\n"
                                         "- check whether a target identity is derivable,\n"
                                         "- produce visited states for diagnostics,\n"
                                         "- export explicit proof traces.");
  // The name lists follow the C++ parameters after the prover, which appears only as $self in the
  // signature text. The defaults 3 and 50000000 are plain text there and don't follow
  // kBuildLimits, so change them together.
  return cls
      .static_method<&build>("build_from_eccs", {"eccs"}, "(eccs)",
                             "Python entrypoint: builds a prover from generated ECCs.")
      .static_method<&build_with>("build", {"eccs", "additional_size", "count_limit"},
                                  "(eccs, additional_size=3, count_limit=50000000)",
                                  "Builds a prover from generated ECCs with the given search limits.\n\n"
                                  "The same prover as `build_from_eccs` for the default limits, and no limit on\n"
                                  "identity length below 64 instructions: long identities are split by\n"
                                  "connected subsets generated for them. Refused before any search when the\n"
                                  "longest identity plus `additional_size` exceeds 64 instructions.")
      .method<&add>("add_identity", {"identity", "additional_size", "count_limit"},
                    "($self, identity, additional_size, count_limit)",
                    "Inserts one identity into the prover, deriving it when possible.\n\n"
                    "Returns `true` when this identity must be kept as an assumption.")
      .method<&add_search>("add_identity_search", {"identity", "additional_size", "count_limit"},
                           "($self, identity, additional_size, count_limit)",
                           "Internal bounded search used by `add_identity`.\n"
                           "Returns `(visited, assumed)`.\n"
                           "`assumed=true` means the identity could not be derived within `count_limit`.")
      .method<&prove>("prove_identity", {"identity", "additional_size", "count_limit"},
                      "($self, identity, additional_size, count_limit)",
                      "Attempts to prove one identity.\n\n"
                      "Returns `None` if proved, or the identity if the search exceeded limits.")
      .method<&prove_with_visited>("prove_identity_with_visited", {"identity", "additional_size", "count_limit"},
                                   "($self, identity, additional_size, count_limit)",
                                   "Same as `prove_identity`, but also returns visited identities.")
      .method<&get_assumed>("get_assumed", {}, "($self)",
                            "Returns current assumptions as a cloned list (Python helper).")
      .method<&par_apply>("par_apply_rules", {"identity", "additional_size"}, "($self, identity, additional_size)",
                          "Applies one round of parallel rule rewriting bounded by `additional_size`.")
      .method<&export_one>("export_proof", {"identity", "additional_size", "count_limit"},
                           "($self, identity, additional_size, count_limit)",
                           "Exports a proof DAG when `identity` is derivable under the given limits.")
      .method<&export_with>("export", {"identity", "additional_size", "count_limit"},
                            "($self, identity, additional_size=3, count_limit=50000000)",
                            "Exports a proof DAG when `identity` is derivable under the given limits.\n\n"
                            "The same proof as `export_proof`, and no limit on identity length below 64\n"
                            "instructions (the searches of provers made by `build`); None when not proved.")
      .method<&export_many>("export_proofs", {"identities", "additional_size", "count_limit"},
                            "($self, identities, additional_size=3, count_limit=50000000)",
                            "Exports the proof DAG of every identity of `identities`, in order.\n\n"
                            "The same proofs as `export` one identity at a time (None where not derived).\n"
                            "Like every export, it keeps the rewriting passes it meets with the prover for\n"
                            "later exports (proofs over one prover mostly share them) until the prover\n"
                            "changes.")
      .method<&prune>("prune_rules", {"eccs", "max_size"}, "($self, eccs, max_size)",
                      "Keeps the pairs of `eccs` an optimizer needs: short ones and those not derived.\n\n"
                      "The pair (first circuit, circuit j) of a class is kept when both have at most `max_size`\n"
                      "instructions, when its identity is one of this prover's assumptions, or when the prover does\n"
                      "not know it; otherwise it is dropped, its identity being derived. Returns `(kept, dropped)`:\n"
                      "an `ECCs` of the classes with a kept pair (first circuit, then the kept ones, permutations\n"
                      "unchanged, classes of one circuit left out) and a list of `(class, circuit, identity)` for\n"
                      "every dropped pair, in collection order (`export_proof` proves each identity).")
      .method<&dump_postcard>("dump_postcard", {"filepath"}, "($self, filepath)",
                              "Stores a prover as postcard serialization.")
      .static_method<&from_postcard>("from_postcard", {"filepath"}, "(filepath)",
                                     "Loads a prover from postcard serialization.")
      .type();
}

}  // namespace vk::py

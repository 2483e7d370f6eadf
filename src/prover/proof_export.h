// Proof export: turns a yes of the answering search into an explicit
// derivation. A second, memoised search files identities in a table keyed by
// their stable hash; every node is an assumption or follows from two other
// nodes, the identity one licensed rewrite gives and the identity licensing
// it. Nodes wait on their premises through notifications and are derived as
// soon as both premises are; the derived graph is numbered from the root.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "prover/hash_table64.h"
#include "prover/proof.h"
#include "prover/prover.h"

namespace vk {

inline constexpr const char* kExportFailedMessage = "Failed to export proof for proved identity";

// None when the answering search does not prove id within the limits (and
// then nothing is printed). Otherwise the proof, entry 0 being id. Its progress
// goes to the progress channel (ProofSearchProgress, ProofSearchLimit). Aborts
// with kExportFailedMessage when the proof table outgrows the count limit or
// the search runs dry first. The prover is never changed; the passes the
// export meets are kept with it for later exports (p.export_memo), which
// never changes a proof. reach any_length exports proofs of identities of up
// to kMaxIdentityLength instructions (for provers made by build_prover);
// table aborts at 20.
std::optional<Proof> export_proof(const IdentityProver& p, const IdentityCirc& id, const ProverLimits& limits,
                                  SubsetReach reach = SubsetReach::table);

// export_proof of every identity of ids, in order: the same results as one
// call each (which share the prover's kept passes just the same). A failure
// of any export fails the whole call.
std::vector<std::optional<Proof>> export_proofs(const IdentityProver& p, std::span<const IdentityCirc> ids,
                                                const ProverLimits& limits, SubsetReach reach = SubsetReach::table);

// What the exports since the process started did, for benchmarks: states
// the answering searches visited, nodes expanded, rewrites of their passes
// looked at (within the allowance), steps attached (both identities known),
// frontier entries taken, nodes met by the relevance walks, nodes filed, and
// the seconds spent in the answering searches and in building proof tables.
struct ProofExportCounts {
  std::uint64_t exports = 0;
  std::uint64_t expansions = 0;
  std::uint64_t visited = 0;
  std::uint64_t rewrites_looked_at = 0;
  std::uint64_t steps = 0;
  std::uint64_t pops = 0;
  std::uint64_t walked = 0;
  std::uint64_t nodes = 0;
  double search_seconds = 0;
  double table_seconds = 0;
};
ProofExportCounts proof_export_counts();

// ---- the pieces, for tests ----------------------------------------------------

// The expansions between two progress lines of export_proof.
inline constexpr std::uint64_t kProofProgressEvery = 50;
// export_proof with a progress line every progress_every expansions instead
// (every line then tells the frontier's size at that point).
std::optional<Proof> export_proof_reporting_every(const IdentityProver& p, const IdentityCirc& id,
                                                  const ProverLimits& limits, std::uint64_t progress_every);

struct ProofNode {
  // Waiting: not derived yet. expanded is set once the node's rewrites have
  // been generated; notify lists (partner key, dependent key) steps that wait
  // for this node.
  bool derived = false;
  bool expanded = false;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> notify;
  // Derived: none for an assumption, else the keys of the two premises.
  std::optional<std::pair<std::uint64_t, std::uint64_t>> premises;

  static ProofNode waiting() { return {}; }
  static ProofNode result(std::optional<std::pair<std::uint64_t, std::uint64_t>> premises) {
    ProofNode n;
    n.derived = true;
    n.premises = premises;
    return n;
  }
  // "Waiting { expanded: true, notify: [(a, b)] }" / "Result(Some((a, b)))"
  std::string debug() const;
};

using ProofTable = HashTable64<IdentityCirc, ProofNode>;

// Fills t for id; false when the table outgrows the count limit (after the
// limit line) or the frontier runs dry before id is derived. visited: the
// states the answering search reached, which count as known.
bool build_proof_table(ProofTable& t, const IdentityProver& p, const IdentityCirc& id, const ProverLimits& limits,
                       const IdentitySet& visited, SubsetReach reach = SubsetReach::table);

// The derived graph below root, numbered depth-first in pre-order.
std::vector<ProofEntry> extract_proof(const ProofTable& t, std::uint64_t root);

}  // namespace vk

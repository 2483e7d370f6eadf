// Python class Proof: an immutable list of (identity, dependency) entries.
#include "prover/proof.h"

#include "python/values.h"

namespace vk::py {
namespace {

using RawEntry = std::pair<IdentityCirc, std::optional<std::pair<std::uint64_t, std::uint64_t>>>;

// Takes the list by value so each identity can be moved into its entry; the premises are small
// index pairs and are copied.
Proof make_proof(std::vector<RawEntry> data) {
  Proof p;
  p.entries.reserve(data.size());
  for (auto& [identity, premises] : data) p.entries.push_back(ProofEntry{std::move(identity), premises});
  return p;
}

// The inverse of make_proof: the entries are copied out in order, so changing the result leaves
// the proof as it was.
std::vector<RawEntry> raw(const Proof& p) {
  std::vector<RawEntry> out;
  out.reserve(p.entries.size());
  for (const ProofEntry& e : p.entries) out.emplace_back(e.identity, e.premises);
  return out;
}

std::size_t size(const Proof& p) { return p.entries.size(); }
RawEntry item(const Proof& p, std::int64_t index) {
  // Signed, so that a too negative index stays below zero after adding n instead of wrapping
  // around.
  const auto n = static_cast<std::int64_t>(p.entries.size());
  // With three entries, -1 becomes 2 and is valid, while -4 becomes -1 and raises; an empty proof
  // rejects every index.
  const std::int64_t k = index < 0 ? index + n : index;
  if (k < 0 || k >= n) {
    bind::raise(PyExc_IndexError,
                "entry index " + std::to_string(index) + " out of range for length " + std::to_string(n));
  }
  const ProofEntry& e = p.entries[static_cast<std::size_t>(k)];
  return {e.identity, e.premises};
}

std::string text(const Proof& p) { return proof_text(p); }
// Serves repr with the bare entry count, such as "3"; str gives the full text.
std::string count(const Proof& p) { return std::to_string(p.entries.size()); }

}  // namespace

PyTypeObject* proof_type() {
  // Static, so the binding object outlives the call that returns its type pointer.
  static bind::Class<Proof> cls("Proof", "(data)",
                                "Exported proof DAG.\n\nEach entry stores:\n- an identity circuit,\n"
                                "- either `None` (assumption) or `(lhs_idx, rhs_idx)` showing how it is derived.");
  return cls.init<&make_proof>({"data"})
      .property<&raw>("raw", "Returns raw proof entries.")
      .len<&size>()
      .getitem<&item>("index", "The entry at `index` (negative counts from the end), as in `raw`.")
      .iterable<&item>()
      .str<&text>()
      .repr<&count>()
      .type();
}

}  // namespace vk::py

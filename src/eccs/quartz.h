// Export of an ECCs value as a Quartz ECC-set JSON document. Quartz circuits
// have no trailing permutation, so permutations are spelled out as swap gates
// and a class whose circuits carry different permutations is written once per
// distinct permutation, each time relative to a different circuit.
//
// The document, [[[0],[0]], {"<class hex>_<group>": [circuit entries], ...}]
// with the keys in byte-wise order and no whitespace, is produced piece by
// piece straight into its destination: no tree of it is built, so writing
// needs no memory beyond a buffer. Classes with fewer than two circuits are
// left out but still count for the class index.
#pragma once

#include <cstdint>
#include <string>

#include "eccs/eccs.h"

namespace vk {

namespace detail {
template <class F>
void visit_hex_prefix(std::uint64_t prefix, std::uint64_t n, F& f) {
  // Every index below prefix is at least prefix * 16.
  const bool deeper = prefix <= (n - 1) / 16;
  if (deeper) {
    for (std::uint64_t d = 0; d < 10 && prefix * 16 + d < n; ++d) visit_hex_prefix(prefix * 16 + d, n, f);
  }
  f(prefix);
  if (deeper) {
    for (std::uint64_t d = 10; d < 16 && prefix * 16 + d < n; ++d) visit_hex_prefix(prefix * 16 + d, n, f);
  }
}
}  // namespace detail

// Calls f(k) for every k < n in the order in which keys "<k in lowercase
// hex>_<anything starting with a digit>" sort byte-wise. The digits 0-9 sort
// before "_", which sorts before a-f; so the indices are visited as the
// leaves of a trie over their hex digits: below a prefix, first the indices
// that continue it with 0-9, then the index the prefix names, then those
// continuing with a-f. Each index is visited once and nothing is sorted.
template <class F>
void for_each_in_key_order(std::uint64_t n, F&& f) {
  if (n > 0) f(std::uint64_t{0});
  for (std::uint64_t d = 1; d < 16 && d < n; ++d) detail::visit_hex_prefix(d, n, f);
}

// The document as one string.
std::string quartz_text(const ECCs& e);

// How a document is laid out.
//  - Collection: the layout above (dump_quartz). Each circuit declares
//    1 + its own largest qubit, so the circuits of one group may differ.
//  - RuleSet: the same document, but every circuit of a group declares the
//    group's largest such count, as optimizers that build rewrite rules from
//    a group expect.
//  - Legacy: the older form other rewriting tools still read,
//    [[], {"<key>": [[[qubits, 0, 0, count, ["<key>"], [0.0, 0.0]],
//    [gate entries]], ...], ...}], with the qubit counts of RuleSet.
enum class QuartzStyle { Collection, RuleSet, Legacy };

// What a document holds: groups ("classes" to its readers) and circuit
// entries (a circuit of a class with k permutations is written k times).
struct RuleFileCounts {
  std::uint64_t classes = 0;
  std::uint64_t circuits = 0;

  friend bool operator==(const RuleFileCounts&, const RuleFileCounts&) = default;
};

std::string quartz_text(const ECCs& e, QuartzStyle style);
// dump_quartz in the given style, returning what the file holds.
RuleFileCounts dump_quartz(const ECCs& e, const std::string& path, QuartzStyle style);

// Creates (or truncates) path and writes the document through the buffered
// file layer. IoError(Create) ("Failed to create file: ...") when the file
// cannot be created; ValueFailure "Failed to write JSON: ..." when writing
// fails (the partial file stays).
void dump_quartz(const ECCs& e, const std::string& path);

}  // namespace vk

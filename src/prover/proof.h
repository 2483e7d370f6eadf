// An exported proof: a DAG of identities numbered from 0 (the proved
// identity). Each entry is either an assumption or follows from two other
// entries, the identity obtained by one licensed rewrite and the identity
// that licenses it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "identity/idcircuit.h"

namespace vk {

struct ProofEntry {
  IdentityCirc identity;
  // None for an assumption, else the indices of the two premises.
  std::optional<std::pair<std::uint64_t, std::uint64_t>> premises;

  friend bool operator==(const ProofEntry&, const ProofEntry&) = default;
};

// Entries are kept exactly as given: indices are not validated.
struct Proof {
  std::vector<ProofEntry> entries;

  friend bool operator==(const Proof&, const Proof&) = default;
};

// One line per entry, each ending with a line break:
// "0: Identity { ... } <- 1, 2" or "1: Identity { ... } <- ASSUME".
std::string proof_text(const Proof& p);

}  // namespace vk

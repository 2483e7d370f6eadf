/*
 * Renders a proof as plain text, numbering lines by each entry's position in the vector.
 */
#include "prover/proof.h"

namespace vk {

std::string proof_text(const Proof& p) {
  std::string out;
  for (std::size_t i = 0; i < p.entries.size(); ++i) {
    const ProofEntry& e = p.entries[i];
    out += std::to_string(i);
    out += ": ";
    out += e.identity.text();
    out += " <- ";
    // Premise numbers print as stored, even past the last entry.
    if (e.premises) {
      out += std::to_string(e.premises->first);
      out += ", ";
      out += std::to_string(e.premises->second);
    } else {
      out += "ASSUME";
    }
    out += '\n';
  }
  return out;
}

}  // namespace vk

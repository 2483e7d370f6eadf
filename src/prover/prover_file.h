// The prover file: the prover's three fields in the compact binary encoding
// of the system's files, with no header. assumptions (sequence of circuit
// records, in order), known (sequence of circuit records), rules (map: key
// circuit record, then its sequence of circuit records).
//
// known and the rule entries are written in circuit order (instruction count,
// instructions by (first qubit, second qubit, gate id), permutation word)
// rather than in the order the prover happens to hold them, so equal provers
// give identical files whatever their history. Readers only insert, so any
// order loads. Each rule's own list keeps its stored order: that order is the
// order in which rewrites are tried.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "prover/prover.h"

namespace vk {

// IoError(Create) when the file cannot be created, CodecError(Write) when the
// data cannot be passed on; a failure leaves a partial file.
void dump_prover_postcard(const IdentityProver& p, std::string filepath);
// IoError(Open) when the file cannot be opened, CodecError(Read) for damaged
// or truncated data, the gate-name abort for an unknown gate. Bytes after the
// record are not examined; nothing is validated beyond decoding.
IdentityProver load_prover_postcard(std::string filepath);

std::vector<std::uint8_t> prover_to_bytes(const IdentityProver& p);
IdentityProver prover_from_bytes(std::span<const std::uint8_t> bytes);

}  // namespace vk

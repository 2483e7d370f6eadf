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

#include <string>

#include "eccs/eccs.h"

namespace vk {

// The document as one string.
std::string quartz_text(const ECCs& e);

// Creates (or truncates) path and writes the document through the buffered
// file layer. IoError(Create) ("Failed to create file: ...") when the file
// cannot be created; ValueFailure "Failed to write JSON: ..." when writing
// fails (the partial file stays).
void dump_quartz(const ECCs& e, const std::string& path);

}  // namespace vk

// Export of an ECCs value as a Quartz ECC-set JSON document. Quartz circuits
// have no trailing permutation, so permutations are spelled out as swap gates
// and a class whose circuits carry different permutations is written once per
// distinct permutation, each time relative to a different circuit.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "search/eccs.h"

namespace vk {

// [[[0],[0]], {"<class hex>_<group>": [circuit entries], ...}], keys in
// byte-wise order. Classes with fewer than two circuits are left out but
// still count for the class index.
nlohmann::json quartz_document(const ECCs& e);

// The compact text of quartz_document.
std::string quartz_text(const ECCs& e);

// Builds the document, then creates (or truncates) path and writes it.
// IoError(Create) ("Failed to create file: ...") when the file cannot be created;
// ValueFailure "Failed to write JSON: ..." when writing fails (the partial
// file stays).
void dump_quartz(const ECCs& e, const std::string& path);

}  // namespace vk

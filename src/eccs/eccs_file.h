// The binary file of a collection (the value itself is in eccs.h).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "eccs/eccs.h"

namespace vk {

// Binary file of a collection: the classes (each a sequence of circuit
// records) then nqubits. dump throws IoError(Create) / CodecError(Write);
// load throws IoError(Open) / CodecError(Read), and aborts on an unknown gate
// name. Bytes after the value are ignored; the value is not validated.
void dump_postcard(const ECCs& e, const std::string& path);
ECCs load_postcard_eccs(const std::string& path);
std::vector<std::uint8_t> eccs_to_bytes(const ECCs& e);
ECCs eccs_from_bytes(const std::vector<std::uint8_t>& bytes);

}  // namespace vk

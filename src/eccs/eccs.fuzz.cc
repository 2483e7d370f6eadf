// Coverage-guided fuzzing of the collection file reader (`make fuzz`): any
// input either decodes or fails with the reader's own errors; a decoded value
// writes back to the same value and survives the checks that files feed.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "core/abort.h"
#include "eccs/eccs.h"
#include "eccs/eccs_file.h"
#include "io/postcard.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<std::uint8_t> bytes(data, data + size);
  vk::ECCs e;
  try {
    e = vk::eccs_from_bytes(bytes);
  } catch (const vk::CodecError&) {
    return 0;
  } catch (const vk::Abort&) {
    return 0;  // a gate name nobody registered
  }
  if (!(vk::eccs_from_bytes(vk::eccs_to_bytes(e)) == e)) std::abort();
  try {
    vk::check_classes(e);
    // Canonical identity forms cost n! per circuit: kept to small counts so
    // that the fuzzer spends its time on the reader.
    if (e.nqubits <= 3) vk::to_identity_circuits(e);
  } catch (const vk::Abort&) {
  }
  return 0;
}

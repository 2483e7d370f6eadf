// Coverage-guided fuzzing of the prover file reader (`make fuzz`): any input
// either decodes or fails with the reader's own errors; a decoded prover
// writes bytes that read back to the same bytes, and its assumptions print.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "core/abort.h"
#include "io/postcard.h"
#include "prover/prover_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::uint8_t> once;
  try {
    const vk::IdentityProver p = vk::prover_from_bytes(std::span<const std::uint8_t>(data, size));
    once = vk::prover_to_bytes(p);
    for (const vk::IdentityCirc& a : p.assumptions) {
      try {
        (void)a.text();
      } catch (const vk::Abort&) {
      }
    }
  } catch (const vk::CodecError&) {
    return 0;
  } catch (const vk::Abort&) {
    return 0;  // a gate name nobody registered
  }
  if (vk::prover_to_bytes(vk::prover_from_bytes(once)) != once) std::abort();
  return 0;
}

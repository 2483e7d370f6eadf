// Coverage-guided fuzzing of the parameter parser (`make fuzz`): any text
// gives a value or one of the three evaluation errors, and the same text
// always gives the same answer.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "circ/params.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const vk::ParamResult a = vk::evaluate_param(text);
  const vk::ParamResult b = vk::evaluate_param(text);
  if (a.has_value() != b.has_value()) std::abort();
  if (a.has_value()) {
    const double x = a.value(), y = b.value();
    if (std::memcmp(&x, &y, sizeof x) != 0) std::abort();
  } else if (!(a.error() == b.error())) {
    std::abort();
  }
  return 0;
}

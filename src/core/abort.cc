#include "core/abort.h"

namespace vk {

void abort_with(const std::string& message) { throw Abort(message); }

}  // namespace vk

/*
 * Holds the out-of-line throw behind abort_with and the prefix IoError picks from its kind.
 */
#include "core/abort.h"

namespace vk {

void abort_with(const std::string& message) { throw Abort(message); }

std::string IoError::message() const {
  return std::string(kind_ == Kind::Create ? "Failed to create file: " : "Failed to open file: ") + what();
}

}  // namespace vk

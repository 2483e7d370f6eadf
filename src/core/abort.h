// The one error type of the core. Every invariant violation or rejected input
// throws vk::Abort with a fixed message; the binding layer turns it into the
// Python AbortError. Index checks go through check_index so every message
// names the length and the offending index.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>

namespace vk {

class Abort : public std::runtime_error {
 public:
  explicit Abort(const std::string& message) : std::runtime_error(message) {}
};

// Thrown by long loops when the interrupt hook reports a pending signal. The
// binding layer re-raises the Python exception that is already set.
class Interrupted : public std::exception {
 public:
  const char* what() const noexcept override { return "interrupted"; }
};

// A file that cannot be created or opened; the message is complete
// ("Failed to create file: ..."). Reaches Python as OSError.
class FileError : public std::runtime_error {
 public:
  explicit FileError(const std::string& message) : std::runtime_error(message) {}
};

// An encoding, decoding or evaluation failure with a complete message. Reaches
// Python as ValueError.
class ValueFailure : public std::runtime_error {
 public:
  explicit ValueFailure(const std::string& message) : std::runtime_error(message) {}
};

[[noreturn]] void abort_with(const std::string& message);

// Throws the index-out-of-range abort unless index < length.
inline void check_index(std::size_t index, std::size_t length, const char* what = "index") {
  if (index >= length) [[unlikely]] {
    abort_with(std::string(what) + " out of range: the length is " + std::to_string(length) +
               " but the index is " + std::to_string(index));
  }
}

}  // namespace vk

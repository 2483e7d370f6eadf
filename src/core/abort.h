// The error categories of the core. Every invariant violation or rejected
// input throws vk::Abort with a fixed message; the binding layer turns it into
// the Python AbortError. Index checks go through check_index so every message
// names the length and the offending index. Files and values that cannot be
// read or written throw IoError and ValueFailure (OSError and ValueError).
#pragma once

#include <cstddef>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>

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

// The failures that reach Python as OSError and ValueError. Both keep the
// lower layer's own text in what(); message() is the complete text shown to
// the caller, with the prefix that names the operation.

// A file could not be created or opened. what() is the system's text for the
// cause. Reaches Python as OSError.
class IoError : public std::runtime_error {
 public:
  enum class Kind { Create, Open };
  IoError(Kind kind, const std::string& system_text) : std::runtime_error(system_text), kind_(kind) {}
  Kind kind() const { return kind_; }
  // "Failed to create file: ..." / "Failed to open file: ..."
  std::string message() const;

 private:
  Kind kind_;
};

// Encoding, decoding, writing or evaluating a value failed. Reaches Python as
// ValueError.
class ValueFailure : public std::runtime_error {
 public:
  // A complete message, shown as it stands.
  explicit ValueFailure(const std::string& message) : std::runtime_error(message) {}
  // prefix names the operation ("Failed to write JSON: "); it must outlive
  // the exception (a literal).
  ValueFailure(const char* prefix, const std::string& text) : std::runtime_error(text), prefix_(prefix) {}
  std::string message() const { return std::string(prefix_) + what(); }

 private:
  const char* prefix_ = "";
};

// An allocation refused before it is tried, because it could not be held:
// still a std::bad_alloc (Python's MemoryError), but one that says why.
class MemoryLimit : public std::bad_alloc {
 public:
  explicit MemoryLimit(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

[[noreturn]] void abort_with(const std::string& message);

// Throws the index-out-of-range abort unless index < length.
inline void check_index(std::size_t index, std::size_t length, const char* what = "index") {
  if (index >= length) [[unlikely]] {
    abort_with(std::string(what) + " out of range: the length is " + std::to_string(length) + " but the index is " +
               std::to_string(index));
  }
}

}  // namespace vk

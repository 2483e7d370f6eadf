// Buffered POSIX files for the system's writers and readers: FileSink writes
// through a fixed buffer, FileSource reads through one, both poll the
// interrupt hook once per buffer and, when a signal interrupts a system call,
// stop if the hook says so and resume the call otherwise.
// Creating or opening throws IoError; what a failure to pass data on (or to
// read) is called depends on the format, so the caller names it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string>

namespace vk {

inline constexpr std::size_t kFileBufferSize = 8192;

// Called with the system's error number when a write, close or read fails.
// It must throw the failure the caller's format reports.
using FileFailure = void (*)(int err);

// Writes a file through an 8192-byte buffer that is passed on whenever it
// fills. A failed or abandoned write leaves a partial file.
class FileSink {
 public:
  // Creates the file (truncating an existing one); IoError(Create) on failure.
  FileSink(const std::string& path, FileFailure on_failure);
  ~FileSink();
  FileSink(const FileSink&) = delete;
  FileSink& operator=(const FileSink&) = delete;

  void put(std::uint8_t b) {
    if (len_ == kFileBufferSize) drain();
    buf_[len_++] = b;
  }
  void put(const std::uint8_t* p, std::size_t n) {
    // Most writes are a few bytes that the buffer has room for.
    if (n <= kFileBufferSize - len_) {
      std::memcpy(buf_.get() + len_, p, n);
      len_ += n;
      return;
    }
    put_across(p, n);
  }
  void put(const char* p, std::size_t n) { put(reinterpret_cast<const std::uint8_t*>(p), n); }
  // Passes the rest of the buffer on and closes the file; on_failure when
  // either fails (a failing close can mean the data never reached the disk).
  void finish();

 private:
  void drain();
  void put_across(const std::uint8_t* p, std::size_t n);
  [[noreturn]] void fail(int err);

  int fd_ = -1;
  FileFailure on_failure_;
  std::size_t len_ = 0;
  std::unique_ptr<std::uint8_t[]> buf_;
};

// Reads a file through an 8192-byte buffer, never seeking or rewinding.
// get/read return false when the input ends first.
class FileSource {
 public:
  // Opens the file for reading; IoError(Open) on failure (a directory included).
  FileSource(const std::string& path, FileFailure on_failure);
  ~FileSource();
  FileSource(const FileSource&) = delete;
  FileSource& operator=(const FileSource&) = delete;

  bool get(std::uint8_t& b) {
    if (pos_ == end_ && !refill()) return false;
    b = buf_[pos_++];
    return true;
  }
  bool read(std::uint8_t* dst, std::size_t n) {
    // Most reads are a few bytes the buffer already holds.
    if (n <= end_ - pos_) {
      std::memcpy(dst, buf_.get() + pos_, n);
      pos_ += n;
      return true;
    }
    return read_across(dst, n);
  }
  // An upper bound of the bytes still available; the maximum when the size
  // is not known.
  std::uint64_t remaining() const {
    if (unread_ == std::numeric_limits<std::uint64_t>::max()) return unread_;
    return unread_ + (end_ - pos_);
  }
  // The bytes the buffer holds past the read position, for a decoder that
  // reads them in place and then skips what it used.
  const std::uint8_t* buffered() const { return buf_.get() + pos_; }
  std::size_t buffered_size() const { return end_ - pos_; }
  void skip(std::size_t n) { pos_ += n; }

 private:
  // A read that needs the buffer refilled.
  bool read_across(std::uint8_t* dst, std::size_t n);
  // Reads the next chunk; false at the end of the file. A system read failure
  // goes to on_failure.
  bool refill();

  int fd_ = -1;
  FileFailure on_failure_;
  std::unique_ptr<std::uint8_t[]> buf_;
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
  // Bytes of the file not yet pulled into the buffer, as far as its size at
  // opening tells; the maximum for pipes and other files of unknown size.
  std::uint64_t unread_ = std::numeric_limits<std::uint64_t>::max();
};

}  // namespace vk

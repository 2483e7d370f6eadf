#include "io/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/abort.h"
#include "core/hooks.h"

namespace vk {

namespace {

// open() would silently stop at an embedded NUL and touch a different file.
void check_path(const std::string& path, IoError::Kind kind) {
  if (path.find('\0') != std::string::npos) throw IoError(kind, "file name contains a NUL byte");
}

// A system call that a signal interrupted is resumed, unless the signal asks
// the operation to stop (Ctrl-C): the interrupt hook then throws. Opening a
// FIFO nobody writes to, or writing to one nobody reads, blocks until a signal
// comes, so this is the only way out of such a call.
bool retry_after(int err) {
  if (err != EINTR) return false;
  poll_interrupt();
  return true;
}

int open_retrying(const char* path, int flags, mode_t mode) {
  for (;;) {
    const int fd = ::open(path, flags, mode);
    if (fd >= 0 || !retry_after(errno)) return fd;
  }
}

// A handler that returned after all: the failure still must not pass.
[[noreturn]] void handle(FileFailure on_failure, int err) {
  on_failure(err);
  throw ValueFailure("Failed to access file: ", std::strerror(err));
}

}  // namespace

// ---- FileSink ------------------------------------------------------------------

FileSink::FileSink(const std::string& path, FileFailure on_failure) : on_failure_(on_failure) {
  check_path(path, IoError::Kind::Create);
  fd_ = open_retrying(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd_ < 0) throw IoError(IoError::Kind::Create, std::strerror(errno));
  buf_ = std::make_unique<std::uint8_t[]>(kFileBufferSize);
}

FileSink::~FileSink() {
  if (fd_ >= 0) ::close(fd_);
}

void FileSink::fail(int err) { handle(on_failure_, err); }

void FileSink::put_across(const std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    if (len_ == kFileBufferSize) drain();
    const std::size_t take = std::min(n, kFileBufferSize - len_);
    std::memcpy(buf_.get() + len_, p, take);
    len_ += take;
    p += take;
    n -= take;
  }
}

void FileSink::drain() {
  poll_interrupt();
  std::size_t off = 0;
  while (off < len_) {
    const ssize_t r = ::write(fd_, buf_.get() + off, len_ - off);
    if (r < 0 && retry_after(errno)) continue;
    if (r <= 0) fail(r < 0 ? errno : EIO);
    off += static_cast<std::size_t>(r);
    // A signal that arrives after part of the data went out cuts the write
    // short instead of failing it with EINTR.
    if (off < len_) poll_interrupt();
  }
  len_ = 0;
}

void FileSink::finish() {
  if (len_ > 0) drain();
  const int fd = fd_;
  fd_ = -1;
  // A failing close can mean the data never reached the disk (network file
  // systems report deferred write errors here). EINTR leaves the descriptor
  // closed on Linux and is not an error.
  if (::close(fd) != 0 && errno != EINTR) fail(errno);
}

// ---- FileSource ----------------------------------------------------------------

FileSource::FileSource(const std::string& path, FileFailure on_failure) : on_failure_(on_failure) {
  check_path(path, IoError::Kind::Open);
  fd_ = open_retrying(path.c_str(), O_RDONLY | O_CLOEXEC, 0);
  if (fd_ < 0) throw IoError(IoError::Kind::Open, std::strerror(errno));
  struct stat st;
  if (::fstat(fd_, &st) != 0) {
    const int err = errno;
    ::close(fd_);
    fd_ = -1;
    throw IoError(IoError::Kind::Open, std::strerror(err));
  }
  // A directory opens for reading on POSIX systems but can never be read.
  if (S_ISDIR(st.st_mode)) {
    ::close(fd_);
    fd_ = -1;
    throw IoError(IoError::Kind::Open, std::strerror(EISDIR));
  }
  if (S_ISREG(st.st_mode)) unread_ = static_cast<std::uint64_t>(st.st_size);
  buf_ = std::make_unique<std::uint8_t[]>(kFileBufferSize);
}

FileSource::~FileSource() {
  if (fd_ >= 0) ::close(fd_);
}

bool FileSource::refill() {
  poll_interrupt();
  ssize_t r;
  do {
    r = ::read(fd_, buf_.get(), kFileBufferSize);
  } while (r < 0 && retry_after(errno));
  if (r < 0) handle(on_failure_, errno);
  const auto got = static_cast<std::uint64_t>(r);
  if (unread_ != std::numeric_limits<std::uint64_t>::max()) {
    // A file that grew after it was opened no longer has a known size.
    unread_ = got <= unread_ ? unread_ - got : std::numeric_limits<std::uint64_t>::max();
  }
  pos_ = 0;
  end_ = static_cast<std::size_t>(r);
  return r > 0;
}

bool FileSource::read_across(std::uint8_t* dst, std::size_t n) {
  while (n > 0) {
    if (pos_ == end_ && !refill()) return false;
    const std::size_t take = std::min(n, end_ - pos_);
    std::memcpy(dst, buf_.get() + pos_, take);
    pos_ += take;
    dst += take;
    n -= take;
  }
  return true;
}

}  // namespace vk

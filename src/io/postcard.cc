#include "io/postcard.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/hooks.h"

namespace vk {

std::string IoError::message() const {
  return std::string(kind_ == Kind::Create ? "Failed to create file: " : "Failed to open file: ") + what();
}

std::string CodecError::message() const {
  return std::string(kind_ == Kind::Write ? "Failed to write postcard data: " : "Failed to read postcard data: ") +
         what();
}

namespace postcard {

const char* varint_overflow_text(unsigned bits) {
  switch (bits) {
    case 16: return "variable-length integer does not fit in 16 bits";
    case 32: return "variable-length integer does not fit in 32 bits";
    default: return "variable-length integer does not fit in 64 bits";
  }
}

void fail_read(const char* text) { throw CodecError(CodecError::Kind::Read, text); }
void fail_write(const char* text) { throw CodecError(CodecError::Kind::Write, text); }

bool is_valid_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    std::uint32_t cp;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;  // continuation byte, overlong lead (C0, C1) or beyond U+10FFFF
    }
    if (n - i < len) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const unsigned char d = p[i + k];
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    if (len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) return false;
    if (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) return false;
    i += len;
  }
  return true;
}

}  // namespace postcard

namespace {

// open() would silently stop at an embedded NUL and touch a different file.
void check_path(const std::string& path, IoError::Kind kind) {
  if (path.find('\0') != std::string::npos) throw IoError(kind, "file name contains a NUL byte");
}

int open_retrying(const char* path, int flags, mode_t mode) {
  for (;;) {
    const int fd = ::open(path, flags, mode);
    if (fd >= 0 || errno != EINTR) return fd;
  }
}

}  // namespace

// ---- FileSink ------------------------------------------------------------------

FileSink::FileSink(const std::string& path) {
  check_path(path, IoError::Kind::Create);
  fd_ = open_retrying(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd_ < 0) throw IoError(IoError::Kind::Create, std::strerror(errno));
  buf_ = std::make_unique<std::uint8_t[]>(postcard::kBufferSize);
}

FileSink::~FileSink() {
  if (fd_ >= 0) ::close(fd_);
}

void FileSink::put(const std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    if (len_ == postcard::kBufferSize) drain();
    const std::size_t take = std::min(n, postcard::kBufferSize - len_);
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
    if (r < 0 && errno == EINTR) continue;
    // The system's own text is not shown: any failure to pass data on is the
    // buffer-full failure of the encoding layer.
    if (r <= 0) postcard::fail_write(postcard::kBufferFull);
    off += static_cast<std::size_t>(r);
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
  if (::close(fd) != 0 && errno != EINTR) postcard::fail_write(postcard::kBufferFull);
}

// ---- FileSource ----------------------------------------------------------------

FileSource::FileSource(const std::string& path) {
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
  buf_ = std::make_unique<std::uint8_t[]>(postcard::kBufferSize);
}

FileSource::~FileSource() {
  if (fd_ >= 0) ::close(fd_);
}

bool FileSource::refill() {
  poll_interrupt();
  ssize_t r;
  do {
    r = ::read(fd_, buf_.get(), postcard::kBufferSize);
  } while (r < 0 && errno == EINTR);
  if (r < 0) postcard::fail_read(std::strerror(errno));
  const auto got = static_cast<std::uint64_t>(r);
  if (unread_ != std::numeric_limits<std::uint64_t>::max()) {
    // A file that grew after it was opened no longer has a known size.
    unread_ = got <= unread_ ? unread_ - got : std::numeric_limits<std::uint64_t>::max();
  }
  pos_ = 0;
  end_ = static_cast<std::size_t>(r);
  return r > 0;
}

bool FileSource::read(std::uint8_t* dst, std::size_t n) {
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

std::uint64_t FileSource::remaining() const {
  if (unread_ == std::numeric_limits<std::uint64_t>::max()) return unread_;
  return unread_ + (end_ - pos_);
}

}  // namespace vk

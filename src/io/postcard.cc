#include "io/postcard.h"

#include <cstring>

namespace vk {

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

// The system's own text is not shown: any failure to pass data on is the
// buffer-full failure of the encoding layer.
void file_write_failed(int) { fail_write(kBufferFull); }
void file_read_failed(int err) { fail_read(std::strerror(err)); }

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

}  // namespace vk

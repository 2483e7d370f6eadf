// Circuit records in the binary encoding, written and read in bulk: the
// record (instruction count, every instruction as its gate's display name and
// two qubit bytes, the permutation word) is the same as the one the generic
// rules give, byte for byte, but files hold hundreds of thousands of them, so
// the writer encodes each gate name once and passes whole records on, and the
// reader decodes the common shapes in place from what its source has
// buffered.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "io/postcard.h"

namespace vk {

// Encodes circuit records into a byte buffer that the caller passes on
// whole. A gate's name is encoded once, through the generic rules (so the
// same bytes and the same refusals).
class CircRecordEncoder {
 public:
  // Bytes encoded and not yet passed on.
  std::size_t size() const { return len_; }

  void varint(std::uint64_t v) {
    std::uint8_t* out = room(10);
    while (v >= 0x80) {
      *out++ = static_cast<std::uint8_t>(v) | 0x80;
      v >>= 7;
    }
    *out++ = static_cast<std::uint8_t>(v);
    len_ = static_cast<std::size_t>(out - buf_.data());
  }
  void instr(Instr32 x) {
    const Name& name = name_of(x.gate());
    std::uint8_t* out = room(name.bytes.size() + 2);
    std::memcpy(out, name.bytes.data(), name.bytes.size());
    out[name.bytes.size()] = x.q0();
    out[name.bytes.size() + 1] = x.q1();
    len_ += name.bytes.size() + 2;
  }
  // A record from instructions (Instr32, or their raw words) and a
  // permutation word.
  template <class Instrs>
  void record(const Instrs& instrs, std::uint32_t perm) {
    varint(std::size(instrs));
    for (const auto x : instrs) {
      if constexpr (std::is_same_v<std::remove_cv_t<decltype(x)>, Instr32>) {
        instr(x);
      } else {
        instr(Instr32::from_raw(x));
      }
    }
    varint(perm);
  }

  // Passes the bytes on through w and empties the buffer.
  template <class W>
  void flush(W& w) {
    if (len_ != 0) w.raw(buf_.data(), len_);
    len_ = 0;
  }

 private:
  struct Name {
    std::vector<std::uint8_t> bytes;
  };
  // Space for n more bytes at the end of what is encoded.
  std::uint8_t* room(std::size_t n) {
    if (buf_.size() - len_ < n) buf_.resize(std::max(2 * buf_.size(), len_ + n + 256));
    return buf_.data() + len_;
  }
  const Name& name_of(Gate16 g) {
    if (g >= names_.size()) names_.resize(std::size_t{g} + 1);
    Name& name = names_[g];
    if (name.bytes.empty()) {
      VectorSink ns(name.bytes);
      PostcardWriter<VectorSink> nw(ns);
      write_gate16(nw, g);
    }
    return name;
  }

  std::vector<Name> names_;
  std::vector<std::uint8_t> buf_;
  std::size_t len_ = 0;
};

// Gate names seen so far with their gates: a file names the same few gates
// over and over, so each distinct name is checked (UTF-8, registered) and
// looked up once. Names of up to 8 bytes are compared as one word.
class StoredGates {
 public:
  // The gate of a short name seen before: its bytes as one word (zero past
  // the name) and its length.
  const Gate16* find(std::uint64_t word, std::size_t len) const {
    for (const Short& k : short_) {
      if (k.word == word && k.len == len) return &k.gate;
    }
    return nullptr;
  }

  template <class R>
  Gate16 read(R& r) {
    const std::string_view s = r.str_bytes();
    if (s.size() <= 8) {
      std::uint64_t w = 0;
      std::memcpy(&w, s.data(), s.size());
      if (const Gate16* g = find(w, s.size())) return *g;
    } else {
      for (const auto& [name, g] : long_) {
        if (name == s) return g;
      }
    }
    if (!postcard::is_valid_utf8(s)) postcard::fail_read(postcard::kInvalidUtf8);
    const Gate16 g = gate_from_stored_name(s);
    if (s.size() <= 8) {
      Short k{0, s.size(), g};
      std::memcpy(&k.word, s.data(), s.size());
      short_.push_back(k);
    } else {
      long_.emplace_back(std::string(s), g);
    }
    return g;
  }

 private:
  struct Short {
    std::uint64_t word;
    std::size_t len;
    Gate16 gate;
  };
  std::vector<Short> short_;
  std::vector<std::pair<std::string, Gate16>> long_;
};

// The common shapes are decoded in place from what the source has buffered:
// a count below 128, an instruction whose gate name (of up to 8 bytes) was
// seen before, a permutation word of up to four varint bytes. Anything else,
// and everything near the end of the buffer, goes through the reader, which
// gives the same values and the same failures.
template <class R>
class FastReader {
 public:
  explicit FastReader(R& r) : r_(r), src_(r.source()) {}

  std::size_t count() {
    if (src_.buffered_size() != 0) {
      const std::uint8_t b = *src_.buffered();
      if (b < 0x80) {
        src_.skip(1);
        if (b > src_.remaining()) postcard::fail_read(postcard::kUnexpectedEnd);
        return b;
      }
    }
    return r_.count();
  }

  Instr32 instr(StoredGates& gates) {
    // Room for the length byte, an 8-byte load of the name and both qubits.
    if (src_.buffered_size() >= 16) {
      const std::uint8_t* p = src_.buffered();
      const std::size_t len = p[0];
      if (len <= 8) {
        std::uint64_t word;
        std::memcpy(&word, p + 1, 8);
        if (len < 8) word &= (std::uint64_t{1} << (8 * len)) - 1;
        if (const Gate16* g = gates.find(word, len)) {
          const Instr32 x(*g, p[1 + len], p[2 + len]);
          src_.skip(3 + len);
          return x;
        }
      }
    }
    const Gate16 g = gates.read(r_);
    const std::uint8_t q0 = r_.u8();
    const std::uint8_t q1 = r_.u8();
    return Instr32(g, q0, q1);
  }

  std::uint32_t perm_word() {
    if (src_.buffered_size() >= 4) {
      const std::uint8_t* p = src_.buffered();
      std::uint32_t v = 0;
      for (unsigned i = 0; i < 4; ++i) {
        v |= static_cast<std::uint32_t>(p[i] & 0x7F) << (7 * i);
        if ((p[i] & 0x80) == 0) {
          src_.skip(i + 1);
          return v;
        }
      }
    }
    return r_.u32();
  }
  Permutation perm() { return Permutation::from_raw(perm_word()); }

 private:
  R& r_;
  decltype(std::declval<R&>().source()) src_;
};

}  // namespace vk

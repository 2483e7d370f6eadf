// The compact binary encoding of the system's files. A value is the plain
// concatenation of its parts: no header, no field names, no type tags, so the
// reader must know the layout. Unsigned 16/32/64-bit integers (counts and
// lengths included) are base-128 varints, lowest group first; u8 is one raw
// byte; strings and sequences are prefixed by their length; records, pairs and
// fixed arrays are their fields in order.
//
// PostcardWriter/PostcardReader hold the rules once and run over any byte
// sink/source: an in-memory vector or span, or a file streamed through a fixed
// 8192-byte buffer. Types plug in by specialising PostcardCodec<T>.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "circ/gate.h"
#include "circ/instr.h"
#include "core/abort.h"
#include "groups/permutation.h"
#include "io/file.h"

namespace vk {

// Encoding or decoding failed. what() is the encoding layer's text for the
// failure; message() adds the prefix the caller shows
// ("Failed to write postcard data: ..." / "Failed to read postcard data: ...").
class CodecError : public ValueFailure {
 public:
  enum class Kind { Write, Read };
  CodecError(Kind kind, const std::string& text)
      : ValueFailure(kind == Kind::Write ? "Failed to write postcard data: " : "Failed to read postcard data: ", text),
        kind_(kind) {}
  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

namespace postcard {

// Strings are decoded through one reused scratch area of this size; a longer
// string cannot be read and is reported as the input ending early.
inline constexpr std::size_t kMaxString = 8192;

// Failure texts of the encoding layer.
inline constexpr const char* kBufferFull = "The serialize buffer is full";
inline constexpr const char* kUnexpectedEnd = "unexpected end of input";
inline constexpr const char* kInvalidUtf8 = "text string is not valid UTF-8";
const char* varint_overflow_text(unsigned bits);

[[noreturn]] void fail_read(const char* text);
[[noreturn]] void fail_write(const char* text);
// The file layer's failures as this format reports them: any failure to pass
// data on is the buffer-full failure; a read failure shows the system's text.
[[noreturn]] void file_write_failed(int err);
[[noreturn]] void file_read_failed(int err);

bool is_valid_utf8(std::string_view s);

}  // namespace postcard

// ---- byte sinks ------------------------------------------------------------

// Writers run over a FileSink (io/file.h) or this in-memory sink.
class VectorSink {
 public:
  explicit VectorSink(std::vector<std::uint8_t>& out) : out_(out) {}
  void put(std::uint8_t b) { out_.push_back(b); }
  void put(const std::uint8_t* p, std::size_t n) { out_.insert(out_.end(), p, p + n); }

 private:
  std::vector<std::uint8_t>& out_;
};

// ---- byte sources ----------------------------------------------------------
// Readers run over a FileSource (io/file.h) or a SpanSource. get/read return false when the input ends first.
// remaining() is an upper bound of the bytes still available (the maximum when it is not known); the reader uses it to
// refuse lengths that the input cannot possibly hold.

class SpanSource {
 public:
  explicit SpanSource(std::span<const std::uint8_t> data) : data_(data) {}
  bool get(std::uint8_t& b) {
    if (pos_ == data_.size()) return false;
    b = data_[pos_++];
    return true;
  }
  bool read(std::uint8_t* dst, std::size_t n) {
    if (n > data_.size() - pos_) return false;
    std::copy_n(data_.data() + pos_, n, dst);
    pos_ += n;
    return true;
  }
  std::uint64_t remaining() const { return data_.size() - pos_; }
  std::size_t position() const { return pos_; }
  // The bytes past the read position, read in place and then skipped.
  const std::uint8_t* buffered() const { return data_.data() + pos_; }
  std::size_t buffered_size() const { return data_.size() - pos_; }
  void skip(std::size_t n) { pos_ += n; }

 private:
  std::span<const std::uint8_t> data_;
  std::size_t pos_ = 0;
};

// ---- the encoding rules ----------------------------------------------------

// Specialise with
//   template <class W> static void write(W&, const T&);
//   template <class R> static T read(R&);
template <class T, class = void>
struct PostcardCodec;

template <class Sink>
class PostcardWriter {
 public:
  explicit PostcardWriter(Sink& sink) : sink_(sink) {}

  void u8(std::uint8_t v) { sink_.put(v); }
  void varint(std::uint64_t v) {
    std::uint8_t tmp[10];
    std::size_t n = 0;
    while (v >= 0x80) {
      tmp[n++] = static_cast<std::uint8_t>(v) | 0x80;
      v >>= 7;
    }
    tmp[n++] = static_cast<std::uint8_t>(v);
    sink_.put(tmp, n);
  }
  void u16(std::uint16_t v) { varint(v); }
  void u32(std::uint32_t v) { varint(v); }
  void u64(std::uint64_t v) { varint(v); }
  void count(std::size_t n) { varint(n); }
  void raw(const std::uint8_t* p, std::size_t n) { sink_.put(p, n); }
  void str(std::string_view s) {
    // Readers take strings through an 8192-byte scratch area; refusing longer
    // ones here keeps every file we write readable.
    if (s.size() > postcard::kMaxString) {
      throw CodecError(CodecError::Kind::Write, "text string of " + std::to_string(s.size()) +
                                                    " bytes is longer than the 8192 bytes a reader accepts");
    }
    count(s.size());
    raw(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  }

  template <class T>
  void value(const T& v) {
    PostcardCodec<std::remove_cv_t<T>>::write(*this, v);
  }
  // A sequence, set or map: the element count, then every element (a map
  // entry is its key followed by its value) in iteration order.
  template <class Range>
  void seq(const Range& range) {
    if constexpr (requires { std::size(range); }) {
      count(static_cast<std::size_t>(std::size(range)));
    } else {
      count(static_cast<std::size_t>(std::distance(std::begin(range), std::end(range))));
    }
    for (const auto& e : range) value(e);
  }

 private:
  Sink& sink_;
};

template <class Source>
class PostcardReader {
 public:
  explicit PostcardReader(Source& src) : src_(src) {}

  std::uint8_t u8() {
    std::uint8_t b;
    if (!src_.get(b)) [[unlikely]]
      postcard::fail_read(postcard::kUnexpectedEnd);
    return b;
  }
  std::uint16_t u16() { return static_cast<std::uint16_t>(varint<16>()); }
  std::uint32_t u32() { return static_cast<std::uint32_t>(varint<32>()); }
  std::uint64_t u64() { return varint<64>(); }

  // The length of a sequence or map. Every element takes at least one byte,
  // so a count beyond the bytes left can only end early; refusing it here
  // keeps a corrupt count from reserving memory the file could never fill.
  std::size_t count() {
    const std::uint64_t n = u64();
    if (n > src_.remaining()) postcard::fail_read(postcard::kUnexpectedEnd);
    return static_cast<std::size_t>(n);
  }

  void raw(std::uint8_t* dst, std::size_t n) {
    if (!src_.read(dst, n)) postcard::fail_read(postcard::kUnexpectedEnd);
  }

  // A UTF-8 checked string, valid until the next string is read.
  std::string_view str_view() {
    const std::string_view s = str_bytes();
    if (!postcard::is_valid_utf8(s)) postcard::fail_read(postcard::kInvalidUtf8);
    return s;
  }
  // The same without the UTF-8 check, for a caller that only compares the
  // bytes with strings it checked before (and checks any others itself).
  std::string_view str_bytes() {
    const std::uint64_t n = u64();
    if (n > postcard::kMaxString) postcard::fail_read(postcard::kUnexpectedEnd);
    if (!scratch_) scratch_ = std::make_unique<std::uint8_t[]>(postcard::kMaxString);
    raw(scratch_.get(), static_cast<std::size_t>(n));
    return {reinterpret_cast<const char*>(scratch_.get()), static_cast<std::size_t>(n)};
  }
  std::string str() { return std::string(str_view()); }

  template <class T>
  T value() {
    return PostcardCodec<T>::read(*this);
  }
  // The source, for decoders that read what it has buffered in place.
  Source& source() { return src_; }
  // Reads a count, then calls each(reader) that many times; for containers
  // that are filled by insertion (sets, maps).
  template <class Fn>
  std::size_t seq(Fn&& each) {
    const std::size_t n = count();
    for (std::size_t i = 0; i < n; ++i) each(*this);
    return n;
  }

 private:
  // Up to ceil(bits/7) bytes, lowest group first; the last allowed byte may
  // only carry the bits that still fit the width.
  template <unsigned Bits>
  std::uint64_t varint() {
    constexpr unsigned kMaxBytes = (Bits + 6) / 7;
    constexpr unsigned kLastBits = Bits - 7 * (kMaxBytes - 1);
    std::uint64_t v = 0;
    for (unsigned i = 0; i + 1 < kMaxBytes; ++i) {
      const std::uint8_t b = u8();
      v |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
      if ((b & 0x80) == 0) return v;
    }
    const std::uint8_t b = u8();
    if ((b >> kLastBits) != 0) postcard::fail_read(postcard::varint_overflow_text(Bits));
    return v | (static_cast<std::uint64_t>(b) << (7 * (kMaxBytes - 1)));
  }

  Source& src_;
  std::unique_ptr<std::uint8_t[]> scratch_;
};

// ---- codecs of plain values --------------------------------------------------

template <>
struct PostcardCodec<std::uint8_t> {
  template <class W> static void write(W& w, std::uint8_t v) { w.u8(v); }
  template <class R> static std::uint8_t read(R& r) { return r.u8(); }
};
// Note: Gate16 is also std::uint16_t; a gate is written by name through
// write_gate16/read_gate16, never through this codec.
template <>
struct PostcardCodec<std::uint16_t> {
  template <class W> static void write(W& w, std::uint16_t v) { w.u16(v); }
  template <class R> static std::uint16_t read(R& r) { return r.u16(); }
};
template <>
struct PostcardCodec<std::uint32_t> {
  template <class W> static void write(W& w, std::uint32_t v) { w.u32(v); }
  template <class R> static std::uint32_t read(R& r) { return r.u32(); }
};
template <>
struct PostcardCodec<std::uint64_t> {
  template <class W> static void write(W& w, std::uint64_t v) { w.u64(v); }
  template <class R> static std::uint64_t read(R& r) { return r.u64(); }
};
template <>
struct PostcardCodec<std::string> {
  template <class W> static void write(W& w, const std::string& v) { w.str(v); }
  template <class R> static std::string read(R& r) { return r.str(); }
};

template <class T>
struct PostcardCodec<std::vector<T>> {
  template <class W> static void write(W& w, const std::vector<T>& v) { w.seq(v); }
  template <class R> static std::vector<T> read(R& r) {
    const std::size_t n = r.count();
    std::vector<T> v;
    // The count is bounded by the bytes left, but an element can be far larger
    // in memory than on disk: reserve at most about 1 MiB up front and grow
    // past that only as elements actually arrive.
    v.reserve(std::min<std::size_t>(n, std::max<std::size_t>(1, (std::size_t{1} << 20) / sizeof(T))));
    for (std::size_t i = 0; i < n; ++i) v.push_back(r.template value<T>());
    return v;
  }
};

template <class T, std::size_t N>
struct PostcardCodec<std::array<T, N>> {
  template <class W> static void write(W& w, const std::array<T, N>& v) {
    for (const T& e : v) w.value(e);
  }
  template <class R> static std::array<T, N> read(R& r) {
    std::array<T, N> v{};
    for (T& e : v) e = r.template value<T>();
    return v;
  }
};

// Also serves map entries (pair<const K, V>).
template <class A, class B>
struct PostcardCodec<std::pair<A, B>> {
  template <class W> static void write(W& w, const std::pair<A, B>& v) {
    w.value(v.first);
    w.value(v.second);
  }
  template <class R> static std::pair<std::remove_const_t<A>, B> read(R& r) {
    auto a = r.template value<std::remove_const_t<A>>();
    auto b = r.template value<B>();
    return {std::move(a), std::move(b)};
  }
};

// ---- codecs of the shared records -------------------------------------------

// A gate is stored by its display name, since ids of gates registered at run
// time differ between processes.
template <class W>
void write_gate16(W& w, Gate16 g) {
  w.str(gate_display_name(g));
}
template <class R>
Gate16 read_gate16(R& r) {
  return gate_from_stored_name(r.str_view());
}

// Record with the single field raw (the packed word), taken as stored.
template <>
struct PostcardCodec<Permutation> {
  template <class W> static void write(W& w, Permutation p) { w.u32(p.raw()); }
  template <class R> static Permutation read(R& r) { return Permutation::from_raw(r.u32()); }
};

// Two raw bytes, slot 0 then slot 1, empty slots (255) included; not validated.
template <>
struct PostcardCodec<QArgs16> {
  template <class W> static void write(W& w, QArgs16 q) {
    w.u8(q.q0);
    w.u8(q.q1);
  }
  template <class R> static QArgs16 read(R& r) {
    QArgs16 q;
    q.q0 = r.u8();
    q.q1 = r.u8();
    return q;
  }
};

// Record (gate, qargs).
template <>
struct PostcardCodec<Instr32> {
  template <class W> static void write(W& w, Instr32 i) {
    write_gate16(w, i.gate());
    w.value(i.qargs());
  }
  template <class R> static Instr32 read(R& r) {
    const Gate16 g = read_gate16(r);
    return Instr32(g, r.template value<QArgs16>());
  }
};

// ---- whole values ------------------------------------------------------------

template <class T>
std::vector<std::uint8_t> to_postcard_bytes(const T& v) {
  std::vector<std::uint8_t> out;
  VectorSink sink(out);
  PostcardWriter<VectorSink> w(sink);
  w.value(v);
  return out;
}

// Bytes after the value are ignored.
template <class T>
T from_postcard_bytes(std::span<const std::uint8_t> bytes) {
  SpanSource src(bytes);
  PostcardReader<SpanSource> r(src);
  return r.template value<T>();
}

// Creates path and runs encode(PostcardWriter<FileSink>&) into it. Throws
// IoError(Create) when the file cannot be created and CodecError(Write) when
// passing data on fails; the file is closed in every case.
template <class Fn>
void write_postcard_file(const std::string& path, Fn&& encode) {
  FileSink sink(path, &postcard::file_write_failed);
  PostcardWriter<FileSink> w(sink);
  encode(w);
  sink.finish();
}

// Opens path and returns decode(PostcardReader<FileSource>&). Throws
// IoError(Open) when the file cannot be opened and CodecError(Read) for
// malformed or truncated data. Bytes after the value are not examined.
template <class Fn>
auto read_postcard_file(const std::string& path, Fn&& decode) {
  FileSource src(path, &postcard::file_read_failed);
  PostcardReader<FileSource> r(src);
  return decode(r);
}

template <class T>
void save_postcard(const std::string& path, const T& v) {
  write_postcard_file(path, [&](PostcardWriter<FileSink>& w) { w.value(v); });
}

template <class T>
T load_postcard(const std::string& path) {
  return read_postcard_file(path, [](PostcardReader<FileSource>& r) { return r.template value<T>(); });
}

}  // namespace vk

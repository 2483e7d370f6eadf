#include "eccs/eccs_file.h"

#include <cstring>
#include <utility>

#include "core/abort.h"
#include "io/postcard.h"

namespace vk {

namespace {

// Each circuit is encoded into one buffer and passed on whole; a gate's name
// is encoded once (through the same rules, so the same bytes and refusals).
template <class W>
void write_eccs(W& w, const ECCs& e) {
  std::vector<std::vector<std::uint8_t>> names;
  std::vector<std::uint8_t> buf;
  VectorSink sink(buf);
  PostcardWriter<VectorSink> cw(sink);
  w.count(e.size());
  for (std::size_t k = 0; k < e.size(); ++k) {
    w.count(e.class_size(k));
    for (std::size_t ci = 0; ci < e.class_size(k); ++ci) {
      const StoredCirc circ = e.circuit(k, ci);
      buf.clear();
      cw.count(circ.instrs.size());
      for (const Instr32 i : circ.instrs) {
        const Gate16 g = i.gate();
        if (g >= names.size()) names.resize(std::size_t{g} + 1);
        std::vector<std::uint8_t>& name = names[g];
        if (name.empty()) {
          VectorSink ns(name);
          PostcardWriter<VectorSink> nw(ns);
          write_gate16(nw, g);
        }
        buf.insert(buf.end(), name.begin(), name.end());
        buf.push_back(i.q0());
        buf.push_back(i.q1());
      }
      cw.value(circ.perm);
      w.raw(buf.data(), buf.size());
    }
  }
  w.u64(e.nqubits);
}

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

  Permutation perm() {
    if (src_.buffered_size() >= 4) {
      const std::uint8_t* p = src_.buffered();
      std::uint32_t v = 0;
      for (unsigned i = 0; i < 4; ++i) {
        v |= static_cast<std::uint32_t>(p[i] & 0x7F) << (7 * i);
        if ((p[i] & 0x80) == 0) {
          src_.skip(i + 1);
          return Permutation::from_raw(v);
        }
      }
    }
    return r_.template value<Permutation>();
  }

 private:
  R& r_;
  decltype(std::declval<R&>().source()) src_;
};

// Counts are bounded by the bytes left, and every class and circuit takes at
// least one byte, so what is allocated stays proportional to the input. The
// pool grows as circuits arrive (by remapping its pages, not copying them)
// and gives back its slack at the end.
template <class R>
ECCs read_eccs(R& r) {
  ECCs e;
  StoredGates gates;
  FastReader<R> f(r);
  const std::size_t nclasses = r.count();
  for (std::size_t k = 0; k < nclasses; ++k) {
    e.add_class();
    const std::size_t ncirc = f.count();
    for (std::size_t i = 0; i < ncirc; ++i) {
      const std::size_t n = f.count();
      for (std::size_t j = 0; j < n; ++j) e.push_instr(f.instr(gates));
      e.close_circuit(f.perm());
    }
  }
  e.nqubits = r.u64();
  e.shrink_to_fit();
  return e;
}

}  // namespace

void dump_postcard(const ECCs& e, const std::string& path) {
  write_postcard_file(path, [&](auto& w) { write_eccs(w, e); });
}

ECCs load_postcard_eccs(const std::string& path) {
  return read_postcard_file(path, [](auto& r) { return read_eccs(r); });
}

std::vector<std::uint8_t> eccs_to_bytes(const ECCs& e) {
  std::vector<std::uint8_t> out;
  VectorSink sink(out);
  PostcardWriter<VectorSink> w(sink);
  write_eccs(w, e);
  return out;
}

ECCs eccs_from_bytes(const std::vector<std::uint8_t>& bytes) {
  SpanSource src(bytes);
  PostcardReader<SpanSource> r(src);
  return read_eccs(r);
}

}  // namespace vk

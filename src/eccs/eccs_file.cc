#include "eccs/eccs_file.h"

#include <cstring>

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
  template <class R>
  Gate16 read(R& r) {
    const std::string_view s = r.str_bytes();
    if (s.size() <= 8) {
      std::uint64_t w = 0;
      std::memcpy(&w, s.data(), s.size());
      for (const Short& k : short_) {
        if (k.word == w && k.len == s.size()) return k.gate;
      }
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

// Counts are bounded by the bytes left, and every class and circuit takes at
// least one byte, so what is allocated stays proportional to the input. The
// pool grows as circuits arrive and gives back its slack at the end.
template <class R>
ECCs read_eccs(R& r) {
  ECCs e;
  StoredGates gates;
  std::vector<Instr32> instrs;
  const std::size_t nclasses = r.count();
  for (std::size_t k = 0; k < nclasses; ++k) {
    e.add_class();
    const std::size_t ncirc = r.count();
    for (std::size_t i = 0; i < ncirc; ++i) {
      const std::size_t n = r.count();
      instrs.clear();
      for (std::size_t j = 0; j < n; ++j) {
        const Gate16 g = gates.read(r);
        const std::uint8_t q0 = r.u8();
        const std::uint8_t q1 = r.u8();
        instrs.push_back(Instr32(g, q0, q1));
      }
      e.add_circuit(instrs, r.template value<Permutation>());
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

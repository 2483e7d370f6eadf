#include "search/eccs.h"

#include <algorithm>
#include <cstring>

#include "core/abort.h"
#include "core/hooks.h"
#include "core/rng.h"
#include "io/postcard.h"
#include "state/state_vec.h"

namespace vk {

namespace {

// Words read from a file may claim up to 15 entries; composing them would read
// fields that do not exist.
Permutation checked_perm(Permutation p) {
  p.checked_len();
  return p;
}

const Circ& first_circuit(const ECC& c) {
  check_index(0, c.circuits.size());
  return c.circuits[0];
}

}  // namespace

std::strong_ordering compare_in_class_order(std::span<const Instr32> a, Permutation pa, std::span<const Instr32> b,
                                            Permutation pb) {
  const std::size_t n = std::min(a.size(), b.size());
  if (auto o = compare_instr_keys(a.data(), b.data(), n); o != 0) return o;
  if (auto o = a.size() <=> b.size(); o != 0) return o;
  return pa <=> pb;
}

std::strong_ordering compare_in_class_order(const Circ& a, const Circ& b) {
  return compare_in_class_order(a.instrs, a.perm, b.instrs, b.perm);
}

std::strong_ordering compare_classes(const ECC& a, const ECC& b) {
  const std::size_t n = std::min(a.circuits.size(), b.circuits.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (auto o = compare_in_class_order(a.circuits[i], b.circuits[i]); o != 0) return o;
  }
  return a.circuits.size() <=> b.circuits.size();
}

Permutation relative_perm(Permutation p0, Permutation p) {
  return checked_perm(p0).inverse().compose(checked_perm(p));
}

Circ::Instrs instrs_with_relative_swaps(const Circ& c, Permutation p0) {
  return Circ(c.instrs, relative_perm(p0, c.perm)).instrs_with_swaps();
}

Circ::Instrs relative_form(const ECC& c, std::size_t i) {
  const Permutation p0 = first_circuit(c).perm;
  check_index(i, c.circuits.size());
  return instrs_with_relative_swaps(c.circuits[i], p0);
}

std::vector<Circ::Instrs> circuits_with_swaps(const ECC& c) {
  first_circuit(c);
  std::vector<Circ::Instrs> out;
  out.reserve(c.circuits.size());
  for (std::size_t i = 0; i < c.circuits.size(); ++i) out.push_back(relative_form(c, i));
  return out;
}

std::string ecc_text(const ECC& c) {
  first_circuit(c);
  std::string s = "ECC {\n";
  for (std::size_t i = 0; i < c.circuits.size(); ++i) {
    s += '\t';
    const Circ::Instrs form = relative_form(c, i);
    for (std::size_t k = 0; k < form.size(); ++k) {
      if (k) s += ' ';
      s += form[k].text();
    }
    s += ",\n";
  }
  s += '}';
  return s;
}

std::string eccs_text(const ECCs& e) {
  std::string s;
  bool first = true;
  for (const ECC& c : e.classes) {
    if (c.circuits.size() < 2) continue;
    if (!first) s += " & ";
    first = false;
    s += ecc_text(c);
  }
  return s;
}

ECCs filter_single(const ECCs& e) {
  ECCs out;
  out.nqubits = e.nqubits;
  for (const ECC& c : e.classes) {
    if (c.circuits.size() > 1) out.classes.push_back(c);
  }
  return out;
}

std::vector<ECC> check_classes(const ECCs& e) {
  // Circuits act on at most 8 qubits; a larger count can only come from a
  // corrupt file and would ask for an enormous state.
  if (e.nqubits > 8) {
    abort_with("ECCs qubit count must be less than or equal to 8, got " + std::to_string(e.nqubits));
  }
  Rng rng = Rng::from_os();
  const StateVec start = StateVec::random(rng, static_cast<unsigned>(e.nqubits));
  std::vector<ECC> failing;
  StateVec s;
  for (std::size_t k = 0; k < e.classes.size(); ++k) {
    if ((k & 255) == 0) poll_interrupt();
    const ECC& c = e.classes[k];
    first_circuit(c);
    std::uint64_t first_hash = 0;
    for (std::size_t i = 0; i < c.circuits.size(); ++i) {
      s = start;
      for (const Instr32 x : relative_form(c, i)) s.apply_instr(x);
      s.normalize_arg();
      const std::uint64_t h = s.hash_value();
      if (i == 0) {
        first_hash = h;
      } else if (h != first_hash) {
        failing.push_back(c);
        break;
      }
    }
  }
  return failing;
}

std::vector<IdentityRecord> to_identity_circuits(const ECCs& e) {
  std::vector<IdentityRecord> out;
  for (const ECC& c : e.classes) {
    poll_interrupt();
    const Circ h = first_circuit(c).inverse();
    for (std::size_t i = 1; i < c.circuits.size(); ++i) {
      const Circ& ci = c.circuits[i];
      out.emplace_back(rotate_representative(h.concat(ci)), h, ci);
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const IdentityRecord& a, const IdentityRecord& b) { return a < b; });
  return out;
}

// ---- binary file -----------------------------------------------------------

namespace {

// Each circuit is encoded into one buffer and passed on whole; a gate's name
// is encoded once (through the same rules, so the same bytes and refusals).
template <class W>
void write_eccs(W& w, const ECCs& e) {
  std::vector<std::vector<std::uint8_t>> names;
  std::vector<std::uint8_t> buf;
  VectorSink sink(buf);
  PostcardWriter<VectorSink> cw(sink);
  w.count(e.classes.size());
  for (const ECC& c : e.classes) {
    w.count(c.circuits.size());
    for (const Circ& circ : c.circuits) {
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
// least one byte, so what is allocated stays proportional to the input.
template <class R>
ECCs read_eccs(R& r) {
  ECCs e;
  StoredGates gates;
  const std::size_t nclasses = r.count();
  for (std::size_t k = 0; k < nclasses; ++k) {
    ECC& c = e.classes.emplace_back();
    const std::size_t ncirc = r.count();
    for (std::size_t i = 0; i < ncirc; ++i) {
      Circ& circ = c.circuits.emplace_back();
      const std::size_t n = r.count();
      // An instruction takes at least three bytes; a larger count ends early.
      circ.instrs.reserve(std::min<std::size_t>(n, 1 << 18));
      for (std::size_t j = 0; j < n; ++j) {
        const Gate16 g = gates.read(r);
        const std::uint8_t q0 = r.u8();
        const std::uint8_t q1 = r.u8();
        circ.instrs.push_back(Instr32(g, q0, q1));
      }
      circ.perm = r.template value<Permutation>();
    }
  }
  e.nqubits = r.u64();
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

#include "prover/prover_file.h"

#include <algorithm>
#include <compare>
#include <string_view>

#include <absl/container/flat_hash_map.h>

#include "io/postcard.h"

namespace vk {
namespace {

// ---- writing ------------------------------------------------------------------

// Display names by gate id, looked up in the registry once per gate.
class GateNames {
 public:
  const std::string& operator()(Gate16 g) {
    if (g >= names_.size()) names_.resize(static_cast<std::size_t>(g) + 1);
    std::string& s = names_[g];
    if (s.empty()) s = gate_display_name(g);
    return s;
  }

 private:
  std::vector<std::string> names_;
};

template <class W>
void write_instr(W& w, GateNames& names, Instr32 x) {
  w.str(names(x.gate()));
  w.u8(x.q0());
  w.u8(x.q1());
}

template <class W>
void write_circ(W& w, GateNames& names, const Circ& c) {
  w.count(c.instrs.size());
  for (Instr32 x : c.instrs) write_instr(w, names, x);
  w.u32(c.perm.raw());
}

template <class W>
void write_circ(W& w, GateNames& names, CircView v) {
  w.count(v.len());
  for (std::uint32_t word : v.instr_words()) write_instr(w, names, Instr32::from_raw(word));
  w.u32(v.perm().raw());
}

// Circuit order over stored words: count, instruction keys, permutation word.
std::strong_ordering compare_views(CircView a, CircView b) {
  if (auto c = a.len() <=> b.len(); c != 0) return c;
  for (std::size_t i = 0, n = a.len(); i < n; ++i) {
    if (auto c = instr_key(a.instr(i)) <=> instr_key(b.instr(i)); c != 0) return c;
  }
  return a.perm().raw() <=> b.perm().raw();
}

// The positions 0..n-1 of n circuits, sorted in circuit order; circuit(i)
// gives the i-th as a CircView. Identities share long runs of equal leading
// instructions, so comparing them instruction by instruction is slow; instead
// every distinct instruction gets a one-byte rank in key order, and a circuit
// of up to 15 instructions becomes two words (its length and ranks) that
// compare exactly as the circuits do, up to the permutation word. Ties, and
// files with more than 255 distinct instructions, are settled by the full
// comparison.
template <class CircuitAt>
std::vector<std::uint32_t> circuit_order(std::size_t n, CircuitAt&& circuit) {
  absl::flat_hash_map<std::uint32_t, std::uint64_t> rank;
  for (std::size_t i = 0; i < n; ++i) {
    const CircView v = circuit(i);
    for (std::size_t j = 0; j < v.len(); ++j) rank.try_emplace(instr_key(v.instr(j)), 0);
  }
  const bool ranked = rank.size() < 256;
  if (ranked) {
    std::vector<std::uint32_t> keys;
    keys.reserve(rank.size());
    for (const auto& [key, r] : rank) keys.push_back(key);
    std::sort(keys.begin(), keys.end());
    for (std::size_t k = 0; k < keys.size(); ++k) rank[keys[k]] = k + 1;
  }

  struct Item {
    std::uint64_t hi;
    std::uint64_t lo;
    std::uint32_t index;
  };
  std::vector<Item> items(n);
  for (std::size_t i = 0; i < n; ++i) {
    const CircView v = circuit(i);
    const std::size_t len = v.len();
    std::uint64_t hi = std::min<std::size_t>(len, 255), lo = 0;
    if (ranked) {
      // hi: length, then ranks 0..6; lo: ranks 7..14 (zero past the end).
      for (std::size_t j = 0; j < 15; ++j) {
        std::uint64_t r = 0;
        if (j < len) r = rank.find(instr_key(v.instr(j)))->second;
        if (j < 7) {
          hi = (hi << 8) | r;
        } else {
          lo = (lo << 8) | r;
        }
      }
    } else {
      hi <<= 56;
    }
    items[i] = {hi, lo, static_cast<std::uint32_t>(i)};
  }
  std::sort(items.begin(), items.end(), [&](const Item& a, const Item& b) {
    if (a.hi != b.hi) return a.hi < b.hi;
    if (a.lo != b.lo) return a.lo < b.lo;
    return compare_views(circuit(a.index), circuit(b.index)) < 0;
  });
  std::vector<std::uint32_t> order(n);
  for (std::size_t i = 0; i < n; ++i) order[i] = items[i].index;
  return order;
}

template <class W>
void write_prover(W& w, const IdentityProver& p) {
  GateNames names;
  w.count(p.assumptions.size());
  for (const IdentityCirc& a : p.assumptions) write_circ(w, names, a.inner());

  const std::vector<std::uint32_t> known =
      circuit_order(p.known.size(), [&](std::size_t i) { return p.known.view(i); });
  w.count(known.size());
  for (std::uint32_t i : known) write_circ(w, names, p.known.view(i));

  // Rule keys in the word form, for the same ordering.
  const auto& entries = p.rules.entries();
  std::vector<std::uint32_t> words;
  std::vector<std::size_t> offsets;
  for (const RuleTable::Entry& e : entries) {
    offsets.push_back(words.size());
    append_circ_words(words, e.key);
  }
  const std::vector<std::uint32_t> rules =
      circuit_order(entries.size(), [&](std::size_t i) { return CircView{words.data() + offsets[i]}; });
  w.count(rules.size());
  for (std::uint32_t i : rules) {
    const RuleTable::Entry& e = entries[i];
    write_circ(w, names, e.key);
    w.count(e.list.size());
    for (const Circ& c : e.list) write_circ(w, names, c);
  }
}

// ---- reading ------------------------------------------------------------------

// Gates by stored name, looked up in the registry once per distinct name.
// Files name a handful of gates, so a short list scanned in order beats
// hashing every name; a map takes over past that.
class GateLookup {
 public:
  Gate16 operator()(std::string_view name) {
    for (const auto& [known, g] : recent_) {
      if (known == name) return g;
    }
    if (auto it = more_.find(absl::string_view(name.data(), name.size())); it != more_.end()) return it->second;
    const Gate16 g = gate_from_stored_name(name);
    if (recent_.size() < kRecent) {
      recent_.emplace_back(std::string(name), g);
    } else {
      more_.emplace(std::string(name), g);
    }
    return g;
  }

 private:
  static constexpr std::size_t kRecent = 16;
  std::vector<std::pair<std::string, Gate16>> recent_;
  absl::flat_hash_map<std::string, Gate16> more_;
};

// Counts are bounded by the bytes left and every element takes at least one
// byte, but memory is only ever taken as elements actually arrive, so a
// damaged count cannot make the reader allocate beyond what the input holds.
template <class R>
Circ read_circ(R& r, GateLookup& gates) {
  Circ c;
  const std::size_t n = r.count();
  c.instrs.reserve(std::min<std::size_t>(n, 64));
  for (std::size_t i = 0; i < n; ++i) {
    const Gate16 g = gates(r.str_view());
    const std::uint8_t q0 = r.u8();
    const std::uint8_t q1 = r.u8();
    c.instrs.emplace_back(g, q0, q1);
  }
  c.perm = Permutation::from_raw(r.u32());
  return c;
}

// A circuit record straight into the word form of identity sets (count,
// permutation word, instruction words), reusing words between records.
template <class R>
CircView read_circ_words(R& r, GateLookup& gates, std::vector<std::uint32_t>& words) {
  const std::size_t n = r.count();
  // The word form holds the count in one word; no real file comes near it.
  if (n > 0xFFFFFFFFu) postcard::fail_read("circuit of more than 2^32 - 1 instructions");
  words.clear();
  words.push_back(static_cast<std::uint32_t>(n));
  words.push_back(0);
  for (std::size_t i = 0; i < n; ++i) {
    const Gate16 g = gates(r.str_view());
    const std::uint8_t q0 = r.u8();
    const std::uint8_t q1 = r.u8();
    words.push_back(Instr32(g, q0, q1).raw());
  }
  words[1] = r.u32();
  return CircView{words.data()};
}

template <class R>
IdentityProver read_prover(R& r) {
  IdentityProver p;
  GateLookup gates;
  r.seq([&](R& rr) { p.assumptions.push_back(IdentityCirc::unchecked(read_circ(rr, gates))); });
  std::vector<std::uint32_t> words;
  r.seq([&](R& rr) { p.known.insert(read_circ_words(rr, gates, words)); });
  r.seq([&](R& rr) {
    Circ key = read_circ(rr, gates);
    std::vector<Circ> list;
    rr.seq([&](R& r3) { list.push_back(read_circ(r3, gates)); });
    p.rules.set(key, std::move(list));
  });
  return p;
}

}  // namespace

// The prover record as a value of the encoding layer, so its generic file and
// byte helpers serve.
template <>
struct PostcardCodec<IdentityProver> {
  template <class W> static void write(W& w, const IdentityProver& p) { write_prover(w, p); }
  template <class R> static IdentityProver read(R& r) { return read_prover(r); }
};

void dump_prover_postcard(const IdentityProver& p, std::string filepath) { save_postcard(filepath, p); }

IdentityProver load_prover_postcard(std::string filepath) { return load_postcard<IdentityProver>(filepath); }

std::vector<std::uint8_t> prover_to_bytes(const IdentityProver& p) { return to_postcard_bytes(p); }

IdentityProver prover_from_bytes(std::span<const std::uint8_t> bytes) {
  return from_postcard_bytes<IdentityProver>(bytes);
}

}  // namespace vk

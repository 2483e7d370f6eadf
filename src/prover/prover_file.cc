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

// The members of known in circuit order. The sort runs on (prefix, member)
// pairs whose prefix, the count and the first instruction's key, already
// decides most comparisons without touching the stored words.
std::vector<CircView> sorted_members(const IdentitySet& set) {
  struct Item {
    std::uint64_t prefix;
    CircView view;
  };
  std::vector<Item> items;
  items.reserve(set.size());
  set.for_each([&](CircView v) {
    const std::uint64_t first = v.len() > 0 ? instr_key(v.instr(0)) : 0;
    items.push_back({(static_cast<std::uint64_t>(v.len()) << 32) | first, v});
  });
  std::sort(items.begin(), items.end(), [](const Item& a, const Item& b) {
    if (a.prefix != b.prefix) return a.prefix < b.prefix;
    return compare_views(a.view, b.view) < 0;
  });
  std::vector<CircView> out;
  out.reserve(items.size());
  for (const Item& it : items) out.push_back(it.view);
  return out;
}

template <class W>
void write_prover(W& w, const IdentityProver& p) {
  GateNames names;
  w.count(p.assumptions.size());
  for (const IdentityCirc& a : p.assumptions) write_circ(w, names, a.inner());

  const std::vector<CircView> known = sorted_members(p.known);
  w.count(known.size());
  for (CircView v : known) write_circ(w, names, v);

  std::vector<const RuleTable::Entry*> rules;
  rules.reserve(p.rules.size());
  for (const RuleTable::Entry& e : p.rules.entries()) rules.push_back(&e);
  std::sort(rules.begin(), rules.end(), [](const auto* a, const auto* b) { return a->key < b->key; });
  w.count(rules.size());
  for (const RuleTable::Entry* e : rules) {
    write_circ(w, names, e->key);
    w.count(e->list.size());
    for (const Circ& c : e->list) write_circ(w, names, c);
  }
}

// ---- reading ------------------------------------------------------------------

// Gates by stored name, looked up in the registry once per distinct name.
class GateLookup {
 public:
  Gate16 operator()(std::string_view name) {
    if (auto it = ids_.find(absl::string_view(name.data(), name.size())); it != ids_.end()) return it->second;
    const Gate16 g = gate_from_stored_name(name);
    ids_.emplace(std::string(name), g);
    return g;
  }

 private:
  absl::flat_hash_map<std::string, Gate16> ids_;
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

template <class R>
IdentityProver read_prover(R& r) {
  IdentityProver p;
  GateLookup gates;
  r.seq([&](R& rr) { p.assumptions.push_back(IdentityCirc::unchecked(read_circ(rr, gates))); });
  r.seq([&](R& rr) { p.known.insert(read_circ(rr, gates)); });
  r.seq([&](R& rr) {
    Circ key = read_circ(rr, gates);
    std::vector<Circ> list;
    rr.seq([&](R& r3) { list.push_back(read_circ(r3, gates)); });
    p.rules.set(key, std::move(list));
  });
  return p;
}

}  // namespace

void dump_prover_postcard(const IdentityProver& p, std::string filepath) {
  write_postcard_file(filepath, [&](auto& w) { write_prover(w, p); });
}

IdentityProver load_prover_postcard(std::string filepath) {
  return read_postcard_file(filepath, [](auto& r) { return read_prover(r); });
}

std::vector<std::uint8_t> prover_to_bytes(const IdentityProver& p) {
  std::vector<std::uint8_t> out;
  VectorSink sink(out);
  PostcardWriter<VectorSink> w(sink);
  write_prover(w, p);
  return out;
}

IdentityProver prover_from_bytes(std::span<const std::uint8_t> bytes) {
  SpanSource src(bytes);
  PostcardReader<SpanSource> r(src);
  return read_prover(r);
}

}  // namespace vk

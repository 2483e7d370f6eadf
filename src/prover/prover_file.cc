#include "prover/prover_file.h"

#include <algorithm>
#include <array>
#include <compare>
#include <memory>
#include <string_view>

#include "io/circ_records.h"
#include "io/postcard.h"

namespace vk {
namespace {

// ---- writing ------------------------------------------------------------------

// Records are encoded into one buffer and passed on once it holds this many
// bytes (and at the end), so the file layer sees a few large writes.
constexpr std::size_t kFlushAt = 1 << 15;

template <class W>
void write_count(W& w, CircRecordEncoder& enc, std::size_t n) {
  enc.varint(n);
  if (enc.size() >= kFlushAt) enc.flush(w);
}

template <class W>
void write_circ(W& w, CircRecordEncoder& enc, const Circ& c) {
  enc.record(c.instrs, c.perm.raw());
  if (enc.size() >= kFlushAt) enc.flush(w);
}

template <class W>
void write_circ(W& w, CircRecordEncoder& enc, CircView v) {
  enc.record(v.instr_words(), v.perm().raw());
  if (enc.size() >= kFlushAt) enc.flush(w);
}

// Circuit order over stored words: count, instruction keys, permutation word.
std::strong_ordering compare_views(CircView a, CircView b) {
  if (auto c = a.len() <=> b.len(); c != 0) return c;
  for (std::size_t i = 0, n = a.len(); i < n; ++i) {
    if (auto c = instr_key(a.instr(i)) <=> instr_key(b.instr(i)); c != 0) return c;
  }
  return a.perm().raw() <=> b.perm().raw();
}

// Ranks of instruction keys (instr_key order, from 1) for up to 255 distinct
// keys: an open-addressed table small enough to stay in cache, probed once
// per instruction.
class KeyRanks {
 public:
  // False once a 256th distinct key arrives (ranks no longer fit a byte).
  bool add(std::uint32_t key) {
    if (full_) return false;
    std::size_t i = slot(key);
    while (used_[i] && keys_[i] != key) i = (i + 1) & (kSlots - 1);
    if (used_[i]) return true;
    if (count_ == 255) {
      full_ = true;
      return false;
    }
    used_[i] = true;
    keys_[i] = key;
    ++count_;
    return true;
  }
  bool ranked() const { return !full_; }
  // Ranks every added key in key order.
  void rank() {
    std::vector<std::uint32_t> keys;
    for (std::size_t i = 0; i < kSlots; ++i) {
      if (used_[i]) keys.push_back(keys_[i]);
    }
    std::sort(keys.begin(), keys.end());
    for (std::size_t r = 0; r < keys.size(); ++r) {
      std::size_t i = slot(keys[r]);
      while (keys_[i] != keys[r]) i = (i + 1) & (kSlots - 1);
      ranks_[i] = static_cast<std::uint8_t>(r + 1);
    }
  }
  // The rank of an added key.
  std::uint64_t operator()(std::uint32_t key) const {
    std::size_t i = slot(key);
    while (keys_[i] != key) i = (i + 1) & (kSlots - 1);
    return ranks_[i];
  }

 private:
  static constexpr std::size_t kSlots = 1024;
  static std::size_t slot(std::uint32_t key) {
    return static_cast<std::size_t>((key * 0x9E3779B1u) >> 22) & (kSlots - 1);
  }
  std::array<std::uint32_t, kSlots> keys_{};
  std::array<std::uint8_t, kSlots> ranks_{};
  std::array<bool, kSlots> used_{};
  std::size_t count_ = 0;
  bool full_ = false;
};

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
  auto ranks = std::make_unique<KeyRanks>();
  for (std::size_t i = 0; i < n && ranks->ranked(); ++i) {
    const CircView v = circuit(i);
    for (std::size_t j = 0; j < v.len(); ++j) {
      if (!ranks->add(instr_key(v.instr(j)))) break;
    }
  }
  const bool ranked = ranks->ranked();
  if (ranked) ranks->rank();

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
        if (j < len) r = (*ranks)(instr_key(v.instr(j)));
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
  CircRecordEncoder names;
  write_count(w, names, p.assumptions.size());
  for (const IdentityCirc& a : p.assumptions) write_circ(w, names, a.inner());

  const std::vector<std::uint32_t> known =
      circuit_order(p.known.size(), [&](std::size_t i) { return p.known.view(i); });
  write_count(w, names, known.size());
  for (std::uint32_t i : known) write_circ(w, names, p.known.view(i));

  // Rule keys are read in place, in the word form the ordering takes.
  const RuleTable& table = p.rules;
  const std::vector<std::uint32_t> rules =
      circuit_order(table.size(), [&](std::size_t i) { return table.entry(i).key(); });
  write_count(w, names, rules.size());
  for (std::uint32_t i : rules) {
    const RuleTable::EntryView e = table.entry(i);
    write_circ(w, names, e.key());
    write_count(w, names, e.size());
    for (std::size_t j = 0; j < e.size(); ++j) write_circ(w, names, e[j]);
  }
  names.flush(w);
}

// ---- reading ------------------------------------------------------------------

// Counts are bounded by the bytes left and every element takes at least one
// byte, but memory is only ever taken as elements actually arrive, so a
// damaged count cannot make the reader allocate beyond what the input holds.
template <class R>
Circ read_circ(FastReader<R>& f, StoredGates& gates) {
  Circ c;
  const std::size_t n = f.count();
  c.instrs.reserve(std::min<std::size_t>(n, 64));
  for (std::size_t i = 0; i < n; ++i) c.instrs.push_back(f.instr(gates));
  c.perm = Permutation::from_raw(f.perm_word());
  return c;
}

// A circuit record straight into the word form of identity sets (count,
// permutation word, instruction words), reusing words between records.
template <class R>
CircView read_circ_words(FastReader<R>& f, StoredGates& gates, std::vector<std::uint32_t>& words) {
  const std::size_t n = f.count();
  // The word form holds the count in one word; no real file comes near it.
  if (n > 0xFFFFFFFFu) postcard::fail_read("circuit of more than 2^32 - 1 instructions");
  words.clear();
  words.push_back(static_cast<std::uint32_t>(n));
  words.push_back(0);
  for (std::size_t i = 0; i < n; ++i) words.push_back(f.instr(gates).raw());
  words[1] = f.perm_word();
  return CircView{words.data()};
}

template <class R>
IdentityProver read_prover(R& r) {
  IdentityProver p;
  StoredGates gates;
  FastReader<R> f(r);
  const std::size_t nassumed = f.count();
  for (std::size_t i = 0; i < nassumed; ++i) p.assumptions.push_back(IdentityCirc::unchecked(read_circ(f, gates)));
  std::vector<std::uint32_t> words;
  const std::size_t nknown = f.count();
  // Index room up front, for as many members as the bytes left could hold at
  // the size of real ones (a damaged count must not make the reader allocate
  // far beyond what the input holds).
  p.known.reserve(std::min<std::uint64_t>({nknown, r.source().remaining() / 16, std::uint64_t{1} << 22}));
  for (std::size_t i = 0; i < nknown; ++i) p.known.insert(read_circ_words(f, gates, words));
  const std::size_t nrules = f.count();
  // Room up front for a moderate count only: a damaged count must not make
  // the reader allocate far beyond what the input holds.
  p.rules.reserve(std::min<std::size_t>(nrules, std::size_t{1} << 16));
  // Entries go in, in file order, a batch of them at a time (their words in
  // buffers that are reused from batch to batch).
  constexpr std::size_t kBatch = 1024;
  RuleTable::PreparedEntries batch;
  std::vector<Circ> list;
  for (std::size_t i = 0; i < nrules; ++i) {
    const Circ key = read_circ(f, gates);
    const std::size_t nlist = f.count();
    list.clear();
    list.reserve(std::min<std::size_t>(nlist, 64));
    for (std::size_t j = 0; j < nlist; ++j) list.push_back(read_circ(f, gates));
    batch.add(key, list);
    if (batch.size() == kBatch) {
      p.rules.set(batch);
      batch.clear();
    }
  }
  p.rules.set(batch);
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

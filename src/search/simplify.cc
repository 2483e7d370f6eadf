#include "search/simplify.h"

#include <algorithm>
#include <bit>
#include <string>

#include "core/abort.h"
#include "core/cpu_time.h"
#include "core/hooks.h"

namespace vk {

namespace {


// The words compose and inverse give for words of n entries (n at most 8),
// without their checks.
Permutation compose_n(Permutation a, Permutation b, unsigned n) {
  std::uint32_t raw = n << 24;
  for (unsigned i = 0; i < n; ++i) raw |= std::uint32_t{a[b[i]]} << (3 * i);
  return Permutation::from_raw(raw);
}
Permutation inverse_n(Permutation p, unsigned n) {
  // Written entry by entry, a later one overwriting (as inverse does for a
  // word with repeated entries).
  std::uint32_t raw = n << 24;
  for (unsigned i = 0; i < n; ++i) {
    const unsigned at = 3 * p[i];
    raw = (raw & ~(7u << at)) | (i << at);
  }
  return Permutation::from_raw(raw);
}

// The circuit order over a circuit held as a range of a flat buffer plus its
// permutation: count, instruction keys, permutation word.
std::strong_ordering compare_circuits(const Instr32* a, std::size_t na, Permutation pa, const Instr32* b,
                                      std::size_t nb, Permutation pb) {
  if (auto o = na <=> nb; o != 0) return o;
  if (auto o = compare_instr_keys(a, b, na); o != 0) return o;
  return pa <=> pb;
}

// The circuits of one candidate: all instructions in one buffer (circuit j at
// off[j]), a permutation per circuit, and the circuits' sorted order.
struct Candidate {
  std::vector<Instr32> instrs;
  std::vector<Permutation> perms;
  std::vector<std::uint32_t> order;

  std::strong_ordering compare_at(std::size_t i, const Candidate& o, std::size_t oi,
                                  const std::vector<std::size_t>& off) const {
    return compare_circuits(instrs.data() + off[i], off[i + 1] - off[i], perms[i], o.instrs.data() + off[oi],
                            off[oi + 1] - off[oi], o.perms[oi]);
  }

  // Stable insertion sort by the circuit order; classes are short.
  void sort(const std::vector<std::size_t>& off) {
    const std::size_t m = perms.size();
    for (std::uint32_t i = 0; i < m; ++i) order[i] = i;
    for (std::size_t i = 1; i < m; ++i) {
      const std::uint32_t cur = order[i];
      std::size_t j = i;
      while (j > 0 && compare_at(cur, *this, order[j - 1], off) < 0) {
        order[j] = order[j - 1];
        --j;
      }
      order[j] = cur;
    }
  }

  // The list order of the sorted lists; the first difference decides.
  std::strong_ordering compare_list(const Candidate& o, const std::vector<std::size_t>& off) const {
    for (std::size_t i = 0; i < order.size(); ++i) {
      if (auto c = compare_at(order[i], o, o.order[i], off); c != 0) return c;
    }
    return std::strong_ordering::equal;
  }
};

}  // namespace

FirstAppearance first_appearance(std::span<const Instr32> instrs) {
  FirstAppearance f;
  std::fill(std::begin(f.map), std::end(f.map), EMPTY_QUBIT);
  auto number = [&](std::uint8_t q) {
    if (q == EMPTY_QUBIT) return;
    check_index(q, 8, "qubit");
    if (f.map[q] == EMPTY_QUBIT) f.map[q] = static_cast<std::uint8_t>(f.count++);
  };
  for (const Instr32 x : instrs) {
    number(x.q0());
    number(x.q1());
  }
  return f;
}

namespace {

// The instructions relabelled by their first-appearance numbering, numbered
// while they are copied.
Circ::Instrs number_by_first_appearance(const Instr32* in, std::size_t len) {
  std::uint8_t map[8];
  std::fill(std::begin(map), std::end(map), EMPTY_QUBIT);
  std::uint8_t next = 0;
  auto number = [&](std::uint8_t q) -> std::uint8_t {
    if (q == EMPTY_QUBIT) return q;
    check_index(q, 8, "qubit");
    if (map[q] == EMPTY_QUBIT) map[q] = next++;
    return map[q];
  };
  Circ::Instrs out(len);
  for (std::size_t i = 0; i < len; ++i) {
    const std::uint8_t q0 = number(in[i].q0());
    out[i] = Instr32(in[i].gate(), q0, number(in[i].q1()));
  }
  return out;
}

}  // namespace

Circ relabel_circuit(const Circ& c, Permutation sigma, Permutation tau) {
  Circ::Instrs out;
  out.reserve(c.instrs.size());
  for (const Instr32 x : c.instrs) out.push_back(x.relabel(sigma));
  return Circ::make(std::move(out), tau.compose(c.perm).compose(sigma.inverse()));
}

namespace {

// The class sort. The class order compares first circuits first, and first
// circuits almost never tie, so each class gets a word: a packed key of its
// first circuit's leading instructions above its index. The words are radix
// sorted; only classes whose keys tie are compared in full.
//
// The key spends few bits on an instruction: every instruction a first
// circuit can hold (each gate seen, with its qubit count, on every placement
// on the collection's qubits) is ranked in instruction-key order (1, 2, ...;
// 0 marks the end of a shorter circuit, which sorts first as in the class
// order), so a key orders as the instructions it packs do.
class ClassKeys {
 public:
  // arities[g]: bit a set when gate g occurs with a qubits (a = 0, 1, 2);
  // the circuits use qubits below n; count classes are keyed.
  ClassKeys(unsigned n, const std::vector<std::uint8_t>& arities, std::size_t count)
      : n_(n), index_bits_(static_cast<unsigned>(std::bit_width(count))) {
    if (n > 8) {
      usable_ = false;
      return;
    }
    gate_rank_.assign(arities.size(), kNone);
    for (std::size_t g = 0; g < arities.size(); ++g) {
      if (arities[g] != 0) gate_rank_[g] = static_cast<std::uint32_t>(ngates_++);
    }
    // Cells in instruction-key order: first qubit, second qubit (absent
    // after every real one), gate.
    rank_.assign((n + 1) * (n + 1) * ngates_, 0);
    instr_of_rank_.assign(1, Instr32());
    std::uint32_t used = 0;
    for (unsigned r0 = 0; r0 <= n; ++r0) {
      for (unsigned r1 = 0; r1 <= n; ++r1) {
        const unsigned arity = r0 == n ? (r1 == n ? 0 : 3) : (r1 == n ? 1 : (r0 != r1 ? 2 : 3));
        if (arity == 3) continue;
        for (std::size_t g = 0; g < arities.size(); ++g) {
          if (gate_rank_[g] == kNone || (arities[g] >> arity & 1) == 0) continue;
          rank_[cell(r0, r1, gate_rank_[g])] = ++used;
          instr_of_rank_.push_back(Instr32(static_cast<Gate16>(g), r0 == n ? EMPTY_QUBIT : static_cast<std::uint8_t>(r0),
                                           r1 == n ? EMPTY_QUBIT : static_cast<std::uint8_t>(r1)));
        }
      }
    }
    if (used == 0) return;
    bits_ = static_cast<unsigned>(std::bit_width(used));
    slots_ = (64 - index_bits_) / bits_;
  }

  unsigned index_bits() const { return index_bits_; }
  // The lowest bit that can differ between keys: below the slots of the
  // longest first circuit every key is zero.
  unsigned low_bit() const {
    const unsigned filled = static_cast<unsigned>(std::min<std::size_t>(longest_, slots_));
    return index_bits_ + bits_ * (slots_ - filled);
  }
  // Bits of the key above the index; 0 when every pair of classes is
  // compared in full.
  unsigned key_bits() const { return usable_ ? slots_ * bits_ : 0; }

  // The word of a class with this first circuit (nullptr: no circuits).
  std::uint64_t word(const Circ* first, std::size_t index) {
    std::uint64_t key = 0;
    std::size_t len = 0;
    if (first != nullptr) {
      len = first->instrs.size();
      for (std::size_t i = 0; i < std::min<std::size_t>(len, slots_); ++i) {
        const std::uint32_t r = rank(first->instrs[i]);
        if (r == 0) disable();
        key |= at_slot(i, r);
      }
    }
    return word(key, len, index);
  }
  // The word of a class whose key is known, its first circuit of len
  // instructions.
  std::uint64_t word(std::uint64_t key, std::size_t len, std::size_t index) {
    longest_ = std::max(longest_, len);
    return slots_ == 0 ? index : (key << index_bits_) | index;
  }
  // The part of a key that instruction i of rank r gives.
  std::uint64_t at_slot(std::size_t i, std::uint32_t r) const {
    return i < slots_ ? std::uint64_t{r} << (bits_ * (slots_ - 1 - i)) : 0;
  }
  // The rank of an instruction, 0 when no first circuit made by labelling
  // can hold it.
  std::uint32_t rank(Instr32 x) const {
    const unsigned r0 = qubit_rank(x.q0()), r1 = qubit_rank(x.q1());
    const std::uint32_t g = x.gate() < gate_rank_.size() ? gate_rank_[x.gate()] : kNone;
    return r0 <= n_ && r1 <= n_ && g != kNone ? rank_[cell(r0, r1, g)] : 0;
  }
  // Whether a circuit of len instructions, each with a rank, is held whole
  // by its key.
  bool holds(std::size_t len) const { return len <= slots_; }
  // The circuit a word's key holds whole.
  Circ::Instrs decode(std::uint64_t word) const {
    Circ::Instrs out;
    const std::uint64_t key = word >> index_bits_;
    const std::uint64_t mask = (std::uint64_t{1} << bits_) - 1;
    std::size_t len = 0;
    while (len < slots_ && ((key >> (bits_ * (slots_ - 1 - len))) & mask) != 0) ++len;
    out.reserve(len);
    for (std::size_t i = 0; i < len; ++i) out.push_back(instr_of_rank_[(key >> (bits_ * (slots_ - 1 - i))) & mask]);
    return out;
  }
  // A first circuit without a rank (only values not made by labelling):
  // every pair of classes is then compared in full.
  void disable() { usable_ = false; }

 private:
  static constexpr std::uint32_t kNone = ~std::uint32_t{0};

  std::size_t cell(unsigned r0, unsigned r1, std::uint32_t g) const { return (r0 * (n_ + 1) + r1) * ngates_ + g; }
  // n for the absent qubit, beyond n for a qubit no labelled circuit uses.
  unsigned qubit_rank(std::uint8_t q) const { return q == EMPTY_QUBIT ? n_ : (q < n_ ? q : n_ + 1); }

  unsigned n_;
  unsigned index_bits_;
  bool usable_ = true;
  std::vector<std::uint32_t> gate_rank_;
  std::size_t ngates_ = 0;
  std::vector<std::uint32_t> rank_;
  std::vector<Instr32> instr_of_rank_;
  unsigned bits_ = 0, slots_ = 0;
  std::size_t longest_ = 0;
};

// Bit a of arities[g] for an instruction of gate g with a qubits.
void note_arity(std::vector<std::uint8_t>& arities, Instr32 x) {
  if (x.gate() >= arities.size()) arities.resize(x.gate() + std::size_t{1}, 0);
  arities[x.gate()] |= static_cast<std::uint8_t>(1u << x.nqubits());
}

// Stable LSD radix sort of words by their bits [lo, hi), kDigit bits at a
// time; digits in which every word agrees are skipped. Words must start in
// the order of their bits below lo.
void radix_sort(std::vector<std::uint64_t>& words, unsigned lo, unsigned hi) {
  constexpr unsigned kDigit = 11;
  constexpr std::size_t kBuckets = std::size_t{1} << kDigit;
  if (words.size() < 2 || lo >= hi) return;
  const unsigned digits = (hi - lo + kDigit - 1) / kDigit;
  auto digit = [&](std::uint64_t w, unsigned d) { return (w >> (lo + kDigit * d)) & (kBuckets - 1); };
  std::vector<std::size_t> counts(digits * kBuckets, 0);
  for (const std::uint64_t w : words) {
    for (unsigned d = 0; d < digits; ++d) ++counts[d * kBuckets + digit(w, d)];
  }
  std::vector<std::uint64_t> other;
  for (unsigned d = 0; d < digits; ++d) {
    std::size_t* c = counts.data() + d * kBuckets;
    if (std::find(c, c + kBuckets, words.size()) != c + kBuckets) continue;
    std::size_t at = 0;
    for (std::size_t b = 0; b < kBuckets; ++b) {
      const std::size_t k = c[b];
      c[b] = at;
      at += k;
    }
    other.resize(words.size());
    for (const std::uint64_t w : words) other[c[digit(w, d)]++] = w;
    words.swap(other);
  }
}

// The classes in the class order, given the word of every class: the words
// are radix sorted, and take(word) gives the class of a word. Runs of classes
// whose keys tie (still in their original order) are sorted in full.
template <class Take>
std::vector<ECC> in_class_order(std::vector<std::uint64_t>& words, const ClassKeys& keys, Take take) {
  const std::size_t count = words.size();
  const unsigned ib = keys.index_bits();
  radix_sort(words, keys.low_bit(), ib + keys.key_bits());
  auto key = [&](std::size_t k) { return keys.key_bits() == 0 ? 0 : words[k] >> ib; };
  std::vector<ECC> out;
  out.reserve(count);
  std::vector<ECC> run;
  std::vector<std::size_t> order;
  for (std::size_t k = 0; k < count;) {
    if ((k & 1023) == 0) poll_interrupt();
    std::size_t e = k + 1;
    while (e < count && key(e) == key(k)) ++e;
    if (e - k == 1) {
      out.push_back(take(words[k]));
    } else {
      run.clear();
      order.clear();
      for (std::size_t j = k; j < e; ++j) {
        order.push_back(run.size());
        run.push_back(take(words[j]));
      }
      std::stable_sort(order.begin(), order.end(),
                       [&](std::size_t a, std::size_t b) { return compare_classes(run[a], run[b]) < 0; });
      for (const std::size_t j : order) out.push_back(std::move(run[j]));
    }
    k = e;
  }
  return out;
}

const Circ* first_of(const ECC& c) { return c.circuits.empty() ? nullptr : &c.circuits[0]; }

// Reads the circuits of node chains. Classes come in creation order, so
// neighbouring entries mostly extend the same stored circuits: the chain read
// last is kept, and a new one is walked only up to the first node it shares
// with it (a walk is a string of dependent loads, one per instruction).
//
// Along the kept chain go its first-appearance numbering and the packed key of
// the numbered circuit, prefix by prefix: a class of one entry is labelled by
// them alone (see ClassLabeller::numbering_labels).
class ChainReader {
 public:
  // Without keys only the instructions are kept (raw()), not the numbering.
  ChainReader(const NodeArena& arena, const ClassKeys* keys) : arena_(arena), keys_(keys) {}

  void prefetch(const CircuitECC& c) const {
    if (c.circuits.empty()) return;
    const std::uint32_t node = c.circuits[0].node;
    if (node < arena_.size()) __builtin_prefetch(&arena_[node]);
  }

  // Makes node's circuit the current one.
  void read(std::uint32_t node) {
    // Node indices fall going up a chain (parents come first), on the kept
    // chain as on the new one, so one pass down the kept chain meets the
    // shared node if there is one.
    std::size_t j = chain_.size();
    walked_.clear();
    while (node != NO_NODE) {
      while (j > 0 && chain_[j - 1].node > node) --j;
      if (j > 0 && chain_[j - 1].node == node) break;
      check_index(node, arena_.size(), "circuit node");
      const CircuitNode& nd = arena_[node];
      if (nd.parent != NO_NODE && nd.parent >= node) abort_with("Corrupted circuit node chain");
      walked_.push_back({node, nd.instr});
      node = nd.parent;
    }
    chain_.resize(node == NO_NODE ? 0 : j);
    numbered_.resize(chain_.size());
    for (std::size_t k = walked_.size(); k-- > 0;) push(walked_[k].parent, walked_[k].instr);
  }

  std::size_t size() const { return chain_.size(); }
  // Instruction i of the current circuit, as stored and numbered by first
  // appearance.
  Instr32 raw(std::size_t i) const { return chain_[i].raw; }
  std::span<const Instr32> numbered() const { return numbered_; }
  // Whether every instruction has its qubits below 8 and none has a second
  // qubit without a first: only then do numbered(), used() and key() hold.
  bool plain() const { return state().plain; }
  // The qubits used (bit q for qubit q).
  unsigned used() const { return state().used; }
  // The packed key of the numbered circuit; keyed() false when an
  // instruction of it has no rank.
  std::uint64_t key() const { return state().key; }
  bool keyed() const { return state().keyed; }

 private:
  // The state after an instruction. The numbering is one word (byte q the
  // label of qubit q, 255 unnumbered) so that it stays in a register.
  struct State {
    std::uint64_t key = 0;
    std::uint64_t map = ~std::uint64_t{0};
    std::uint8_t count = 0;
    std::uint8_t used = 0;
    bool plain = true;
    bool keyed = true;
  };
  struct Depth {
    std::uint32_t node;
    Instr32 raw;
    State state;
  };
  const State& state() const { return chain_.empty() ? empty_ : chain_.back().state; }

  // Appends one node to the kept chain.
  void push(std::uint32_t node, Instr32 x) {
    State s = state();
    Instr32 numbered = x;
    const std::uint8_t q0 = x.q0(), q1 = x.q1();
    if (q0 == EMPTY_QUBIT ? q1 != EMPTY_QUBIT : q0 >= 8 || (q1 != EMPTY_QUBIT && q1 >= 8)) s.plain = false;
    if (keys_ == nullptr) {
      s.plain = false;
    } else if (s.plain) {
      auto number = [&s](std::uint8_t q) -> std::uint8_t {
        if (q == EMPTY_QUBIT) return q;
        s.used = static_cast<std::uint8_t>(s.used | 1u << q);
        const unsigned at = 8 * q;
        auto label = static_cast<std::uint8_t>(s.map >> at);
        if (label == EMPTY_QUBIT) {
          label = s.count++;
          s.map &= ~(std::uint64_t{0xFF} << at);
          s.map |= std::uint64_t{label} << at;
        }
        return label;
      };
      const std::uint8_t n0 = number(q0);
      numbered = Instr32(x.gate(), n0, number(q1));
      const std::uint32_t r = keys_->rank(numbered);
      s.keyed = s.keyed && r != 0;
      s.key |= keys_->at_slot(chain_.size(), r);
    }
    chain_.push_back({node, x, s});
    numbered_.push_back(numbered);
  }

  const NodeArena& arena_;
  const ClassKeys* keys_;
  // The kept chain, root first, and its numbered instructions in one piece.
  std::vector<Depth> chain_;
  std::vector<Instr32> numbered_;
  State empty_;
  // Nodes walked for the current chain, leaf first (node, instruction).
  std::vector<CircuitNode> walked_;
};

// Further entries of a class rarely share their stored circuits with the
// entries read before them, so reading one would be a string of cache misses,
// one per instruction. Their chains are walked ahead instead, a level every
// other class: a node is read a step or two after its load was started, and
// the load of its parent starts then.
class ChainPrefetcher {
 public:
  explicit ChainPrefetcher(const NodeArena& arena) : arena_(arena) {}

  void add(std::uint32_t node) {
    if (node >= arena_.size()) return;
    __builtin_prefetch(&arena_[node]);
    started_.push_back(node);
  }
  void step() {
    next_.clear();
    for (const std::uint32_t node : ready_) {
      // A parent at or after its node ends the walk too: the reading proper
      // reports such a chain.
      const std::uint32_t parent = arena_[node].parent;
      if (parent >= node) continue;
      __builtin_prefetch(&arena_[parent]);
      next_.push_back(parent);
    }
    // What was started during this step is read in the next one.
    ready_.swap(started_);
    started_.swap(next_);
  }

 private:
  const NodeArena& arena_;
  std::vector<std::uint32_t> ready_, started_, next_;
};

// The labelling of one class at a time, with buffers kept between classes so
// that a whole collection costs no allocation beyond its result.
class ClassLabeller {
 public:
  explicit ClassLabeller(unsigned n) : n_(n) {
    if (n > 8) abort_with("Permutation length must be less than or equal to 8");
    identity_ = Permutation::identity(n);
  }

  void clear() {
    in_.clear();
    off_.assign(1, 0);
    perms_.clear();
  }
  // Appends one circuit of the class; returns where its instructions go.
  Instr32* add(std::size_t len, Permutation perm) {
    in_.resize(in_.size() + len);
    off_.push_back(in_.size());
    perms_.push_back(perm);
    return in_.data() + off_[off_.size() - 2];
  }
  void add(const Circ& c) {
    std::copy(c.instrs.begin(), c.instrs.end(), add(c.instrs.size(), c.perm));
  }
  // Appends entry e of a raw class in the class's frame.
  void add(ChainReader& chains, const CircuitEntry& e);

  // Reads the single entry e of a class and tells whether the class is its
  // numbered circuit (chains.numbered()) with the identity permutation. False
  // leaves the class to add and label.
  bool numbering_labels(ChainReader& chains, const CircuitEntry& e) const;

  std::vector<Circ> label();

 private:
  std::size_t size() const { return perms_.size(); }
  std::span<const Instr32> instrs(std::size_t j) const { return {in_.data() + off_[j], off_[j + 1] - off_[j]}; }
  void check(std::size_t j) const;
  std::strong_ordering numbered_order(std::size_t a, std::size_t b) const {
    return compare_circuits(numbered_.data() + off_[a], off_[a + 1] - off_[a], Permutation(),
                            numbered_.data() + off_[b], off_[b + 1] - off_[b], Permutation());
  }
  void try_candidate(std::size_t anchor, Permutation sigma, bool& have_best);

  unsigned n_;
  Permutation identity_;
  std::vector<Instr32> in_;
  std::vector<std::size_t> off_{0};
  std::vector<Permutation> perms_;
  std::vector<FirstAppearance> numbering_;
  std::vector<Instr32> numbered_;
  Candidate best_, cand_;
};

void ClassLabeller::check(std::size_t j) const {
  const std::span<const Instr32> is = instrs(j);
  if (perms_[j].len() != n_) {
    abort_with("Class circuit has a permutation of length " + std::to_string(perms_[j].len()) +
               " in a collection of " + std::to_string(n_) + " qubits");
  }
  if (qubit_span(is.data(), is.size()) > n_) abort_with("Permutation length must be greater than the max qubit index.");
}

void ClassLabeller::try_candidate(std::size_t anchor, Permutation sigma, bool& have_best) {
  // Every permutation here has n entries (sigma by construction, the
  // circuits' by check), so the unchecked forms compute what compose and
  // inverse would.
  const Permutation sigma_inv = inverse_n(sigma, n_);
  // The anchor's permutation becomes the identity.
  const Permutation tau = compose_n(sigma, inverse_n(perms_[anchor], n_), n_);
  const FastRelabel relabel(sigma);
  for (std::size_t i = 0; i < in_.size(); ++i) cand_.instrs[i] = relabel(in_[i]);
  for (std::size_t j = 0; j < size(); ++j) cand_.perms[j] = compose_n(compose_n(tau, perms_[j], n_), sigma_inv, n_);
  cand_.sort(off_);
  if (!have_best || cand_.compare_list(best_, off_) < 0) {
    std::swap(best_, cand_);
    have_best = true;
  }
}

std::vector<Circ> ClassLabeller::label() {
  const std::size_t m = size();
  std::vector<Circ> out;
  if (m == 0) return out;
  for (std::size_t j = 0; j < m; ++j) check(j);
  out.reserve(m);

  // A single circuit: every candidate relabels it to its first-appearance
  // numbering with the identity permutation.
  if (m == 1) {
    out.emplace_back(number_by_first_appearance(in_.data(), in_.size()), identity_);
    return out;
  }

  // Every circuit numbered by first appearance; the smallest numbered list is
  // M0 and the circuits that give it are the anchors.
  numbering_.resize(m);
  numbered_.resize(in_.size());
  for (std::size_t j = 0; j < m; ++j) {
    numbering_[j] = first_appearance(instrs(j));
    const FastRelabel relabel(numbering_[j].map);
    for (std::size_t i = off_[j]; i < off_[j + 1]; ++i) numbered_[i] = relabel(in_[i]);
  }
  std::size_t smallest = 0;
  for (std::size_t j = 1; j < m; ++j) {
    if (numbered_order(j, smallest) < 0) smallest = j;
  }

  for (Candidate* c : {&best_, &cand_}) {
    c->instrs.resize(in_.size());
    c->perms.resize(m);
    c->order.resize(m);
  }
  bool have_best = false;
  for (std::size_t a = 0; a < m; ++a) {
    if (numbered_order(a, smallest) != 0) continue;
    const FirstAppearance& phi = numbering_[a];
    const unsigned k = phi.count;
    std::uint8_t s[8] = {};
    std::uint8_t unused[8];
    unsigned nunused = 0;
    for (unsigned q = 0; q < n_; ++q) {
      if (phi.map[q] == EMPTY_QUBIT) unused[nunused++] = static_cast<std::uint8_t>(q);
      else s[q] = phi.map[q];
    }
    for (const Permutation pi : all_permutations(n_ - k)) {
      for (unsigned i = 0; i < nunused; ++i) s[unused[i]] = static_cast<std::uint8_t>(k + pi[i]);
      try_candidate(a, Permutation::from_values(std::span<const std::uint8_t>(s, n_)), have_best);
    }
  }

  for (const std::uint32_t j : best_.order) {
    out.emplace_back(Circ::Instrs(best_.instrs.begin() + static_cast<std::ptrdiff_t>(off_[j]),
                                  best_.instrs.begin() + static_cast<std::ptrdiff_t>(off_[j + 1])),
                     best_.perms[j]);
  }
  return out;
}

bool ClassLabeller::numbering_labels(ChainReader& chains, const CircuitEntry& e) const {
  chains.read(e.node);
  // Anything out of the ordinary (and every failure) goes the long way.
  const Permutation t = e.front_perm;
  if (!chains.plain() || t.len() != n_ || e.back_perm.len() != n_ || (chains.used() >> n_) != 0) return false;
  unsigned entries = 0;
  for (unsigned i = 0; i < n_; ++i) entries |= 1u << t[i];
  // Now rendering relabels the qubits one to one, onto qubits below n, and the
  // rendered permutation has n entries: the checks of add and label hold.
  // A single circuit is labelled by its first-appearance numbering, which
  // relabelling its qubits one to one does not change, so the numbering of
  // the stored circuit is that of the rendered one.
  return entries == (1u << n_) - 1;
}

void ClassLabeller::add(ChainReader& chains, const CircuitEntry& e) {
  const std::size_t start = in_.size();
  chains.read(e.node);
  for (std::size_t i = 0; i < chains.size(); ++i) in_.push_back(chains.raw(i));
  Instr32* const first = in_.data() + start;
  Instr32* const last = in_.data() + in_.size();
  const Permutation t_inv = e.front_perm.inverse();
  const FastRelabel relabel(t_inv);
  bool outside = false;
  for (Instr32* x = first; x != last; ++x) {
    // Instr32::relabel without the call: only the slots it relabels are
    // checked, and the same failure follows.
    const std::uint8_t q0 = x->q0();
    if (q0 == EMPTY_QUBIT) continue;
    const std::uint8_t q1 = x->q1();
    outside |= q0 >= 8 || (q1 != EMPTY_QUBIT && q1 >= 8);
    *x = relabel(*x);
  }
  if (outside) abort_with("assertion failed: idx < 8");
  off_.push_back(in_.size());
  perms_.push_back(e.back_perm.compose(e.front_perm));
}

}  // namespace

void sort_classes(std::vector<ECC>& classes) {
  std::vector<std::uint8_t> arities;
  unsigned n = 0;
  for (const ECC& c : classes) {
    if (c.circuits.empty()) continue;
    for (const Instr32 x : c.circuits[0].instrs) {
      note_arity(arities, x);
      for (const std::uint8_t q : {x.q0(), x.q1()}) {
        if (q != EMPTY_QUBIT) n = std::max(n, q + 1u);
      }
    }
  }
  ClassKeys keys(n, arities, classes.size());
  std::vector<std::uint64_t> words(classes.size());
  for (std::size_t k = 0; k < classes.size(); ++k) words[k] = keys.word(first_of(classes[k]), k);
  const std::uint64_t index_mask = (std::uint64_t{1} << keys.index_bits()) - 1;
  classes = in_class_order(words, keys, [&](std::uint64_t w) { return std::move(classes[w & index_mask]); });
}

std::vector<Circ> canonical_class(std::span<const Circ> rendered, unsigned n) {
  ClassLabeller labeller(n);
  labeller.clear();
  for (const Circ& c : rendered) labeller.add(c);
  return labeller.label();
}

std::vector<Circ> render_class(const RawECCs& raw, const CircuitECC& c) {
  std::vector<Circ> out;
  out.reserve(c.circuits.size());
  std::vector<Instr32> chain;
  for (const CircuitEntry& e : c.circuits) {
    raw.instrs_of(e, chain);
    const Permutation t_inv = e.front_perm.inverse();
    Circ::Instrs instrs;
    instrs.reserve(chain.size());
    for (const Instr32 x : chain) instrs.push_back(x.relabel(t_inv));
    out.emplace_back(std::move(instrs), e.back_perm.compose(e.front_perm));
  }
  return out;
}

namespace {

ECCs simplify_impl(const RawECCs& raw, SimplifyTimes* times) {
  // A walk ahead takes two classes a level.
  constexpr std::size_t kAhead = 8, kWalksAhead = 20, kListsAhead = 28, kRecordsAhead = 36;
  const double start = times != nullptr ? thread_cpu_seconds() : 0;
  const std::size_t count = raw.num_classes();
  ClassLabeller labeller(raw.nqubits());
  const Permutation identity = Permutation::identity(raw.nqubits());
  const NodeArena& arena = raw.arena();
  // Labelling keeps gates and qubit counts, and every labelled circuit is
  // checked to use qubits below nqubits: the arena's gates give the keys.
  std::vector<std::uint8_t> arities;
  for (std::size_t i = 0; i < arena.size(); ++i) note_arity(arities, arena[static_cast<std::uint32_t>(i)].instr);
  ClassKeys keys(raw.nqubits(), arities, count);
  ChainReader chains(arena, &keys), others(arena, nullptr);
  ChainPrefetcher walks(arena);

  // Most classes are a single circuit that their key holds whole: for those
  // only the word is kept, and the circuit is built from it once the order
  // is known (so the result is built in order, with no second copy). The
  // others are held, by class index.
  std::vector<std::uint64_t> words(count);
  std::vector<std::uint64_t> is_held((count + 63) / 64, 0);
  std::vector<std::size_t> held_index;
  std::vector<ECC> held;
  auto hold = [&](std::size_t i, std::vector<Circ> circuits) {
    is_held[i / 64] |= std::uint64_t{1} << (i % 64);
    held_index.push_back(i);
    held.push_back(ECC{std::move(circuits)});
  };
  for (std::size_t i = 0; i < count; ++i) {
    if ((i & 1023) == 0) poll_interrupt();
    // Loads ahead: the class records; the entry lists that do not fit in a
    // record; the chains of further entries; the last node of a class's first
    // entry (where its walk starts; the kept chain rarely holds it).
    if (i + kRecordsAhead < count) __builtin_prefetch(&raw.class_at(i + kRecordsAhead));
    if (i + kListsAhead < count) __builtin_prefetch(raw.class_at(i + kListsAhead).circuits.data());
    if (i + kWalksAhead < count) {
      const CircuitECC& ahead = raw.class_at(i + kWalksAhead);
      for (std::size_t k = 1; k < ahead.circuits.size(); ++k) walks.add(ahead.circuits[k].node);
    }
    walks.step();
    if (i + kAhead < count) chains.prefetch(raw.class_at(i + kAhead));

    const CircuitECC& c = raw.class_at(i);
    if (c.circuits.size() == 1 && labeller.numbering_labels(chains, c.circuits[0])) {
      const std::size_t len = chains.numbered().size();
      if (!chains.keyed()) {
        keys.disable();
      } else if (keys.holds(len)) {
        words[i] = keys.word(chains.key(), len, i);
        continue;
      }
      std::vector<Circ> circuits;
      circuits.emplace_back(Circ::Instrs(chains.numbered().begin(), chains.numbered().end()), identity);
      hold(i, std::move(circuits));
      words[i] = keys.word(chains.key(), len, i);
      continue;
    }
    labeller.clear();
    // Further entries are read apart, so that the first entries' chain is
    // kept from class to class.
    for (std::size_t k = 0; k < c.circuits.size(); ++k) labeller.add(k == 0 ? chains : others, c.circuits[k]);
    hold(i, labeller.label());
    words[i] = keys.word(first_of(held.back()), i);
  }

  const double labelled = times != nullptr ? thread_cpu_seconds() : 0;
  const std::uint64_t index_mask = (std::uint64_t{1} << keys.index_bits()) - 1;
  ECCs e;
  e.nqubits = raw.nqubits();
  e.classes = in_class_order(words, keys, [&](std::uint64_t w) {
    const std::size_t i = w & index_mask;
    if ((is_held[i / 64] >> (i % 64) & 1) != 0) {
      return std::move(held[std::lower_bound(held_index.begin(), held_index.end(), i) - held_index.begin()]);
    }
    std::vector<Circ> circuits;
    circuits.emplace_back(keys.decode(w), identity);
    return ECC{std::move(circuits)};
  });
  if (times != nullptr) {
    times->label = labelled - start;
    times->build = thread_cpu_seconds() - labelled;
  }
  return e;
}

}  // namespace

ECCs simplify(const RawECCs& raw) { return simplify_impl(raw, nullptr); }

ECCs simplify_timed(const RawECCs& raw, SimplifyTimes& times) { return simplify_impl(raw, &times); }

ECCs collect_classes(std::vector<std::vector<Circ>> rendered, unsigned nqubits) {
  ECCs e;
  e.nqubits = nqubits;
  e.classes.reserve(rendered.size());
  for (std::size_t k = 0; k < rendered.size(); ++k) {
    if ((k & 1023) == 0) poll_interrupt();
    e.classes.push_back(ECC{canonical_class(rendered[k], nqubits)});
    // Release the rendered circuits as soon as the class has its frame.
    std::vector<Circ>().swap(rendered[k]);
  }
  sort_classes(e.classes);
  return e;
}

}  // namespace vk

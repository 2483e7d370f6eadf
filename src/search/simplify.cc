#include "search/simplify.h"

#include <algorithm>
#include <string>

#include "core/abort.h"
#include "core/hooks.h"

namespace vk {

namespace {

// Relabelling through a copy of the eight entries. The circuits it is used on
// have been checked against the class's qubit count, so every present qubit
// is below 8.
class LabelMap {
 public:
  explicit LabelMap(const std::uint8_t (&map)[8]) { std::copy(map, map + 8, map_); }
  explicit LabelMap(Permutation p) {
    for (unsigned i = 0; i < 8; ++i) map_[i] = p[i];
  }
  Instr32 operator()(Instr32 x) const {
    const std::uint8_t q0 = x.q0();
    const std::uint8_t q1 = x.q1();
    return Instr32(x.gate(), q0 != EMPTY_QUBIT ? map_[q0 & 7] : EMPTY_QUBIT,
                   q1 != EMPTY_QUBIT ? map_[q1 & 7] : EMPTY_QUBIT);
  }

 private:
  std::uint8_t map_[8];
};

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

Circ relabel_circuit(const Circ& c, Permutation sigma, Permutation tau) {
  Circ::Instrs out;
  out.reserve(c.instrs.size());
  for (const Instr32 x : c.instrs) out.push_back(x.relabel(sigma));
  return Circ::make(std::move(out), tau.compose(c.perm).compose(sigma.inverse()));
}

namespace {

// The labelling of one class at a time, with buffers kept between classes so
// that a whole collection costs no allocation beyond its result.
class ClassLabeller {
 public:
  explicit ClassLabeller(unsigned n) : n_(n) {
    if (n > 8) abort_with("Permutation length must be less than or equal to 8");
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
  const Permutation sigma_inv = sigma.inverse();
  // The anchor's permutation becomes the identity.
  const Permutation tau = sigma.compose(perms_[anchor].inverse());
  const LabelMap relabel(sigma);
  for (std::size_t i = 0; i < in_.size(); ++i) cand_.instrs[i] = relabel(in_[i]);
  for (std::size_t j = 0; j < size(); ++j) cand_.perms[j] = tau.compose(perms_[j]).compose(sigma_inv);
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
    const FirstAppearance f = first_appearance(instrs(0));
    const LabelMap relabel(f.map);
    Circ::Instrs is(in_.size());
    for (std::size_t i = 0; i < in_.size(); ++i) is[i] = relabel(in_[i]);
    out.emplace_back(std::move(is), Permutation::identity(n_));
    return out;
  }

  // Every circuit numbered by first appearance; the smallest numbered list is
  // M0 and the circuits that give it are the anchors.
  numbering_.resize(m);
  numbered_.resize(in_.size());
  for (std::size_t j = 0; j < m; ++j) {
    numbering_[j] = first_appearance(instrs(j));
    const LabelMap relabel(numbering_[j].map);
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

// Appends the rendered entries of c to the labeller.
void render_into(const RawECCs& raw, const CircuitECC& c, ClassLabeller& labeller, std::vector<Instr32>& chain) {
  for (const CircuitEntry& e : c.circuits) {
    raw.instrs_of(e, chain);
    const Permutation t_inv = e.front_perm.inverse();
    Instr32* out = labeller.add(chain.size(), e.back_perm.compose(e.front_perm));
    for (const Instr32 x : chain) *out++ = x.relabel(t_inv);
  }
}

}  // namespace

namespace {

// Most class comparisons are settled by a packed key of each class's first
// circuit: up to eight instructions of 16 bits each, (first qubit, second
// qubit, gate id) folded into one number that orders as the instruction keys
// do, with 0 marking the end of a shorter circuit. Equal keys fall back to the
// full comparison, then to the original position (a stable sort).
struct SortEntry {
  std::uint64_t hi = 0, lo = 0;
  std::uint32_t index = 0;
};

class SortKeys {
 public:
  SortKeys() : ngates_(static_cast<std::uint32_t>(registry_size())) {}

  SortEntry key(const ECC& c, std::size_t index) const {
    SortEntry e;
    e.index = static_cast<std::uint32_t>(index);
    if (!usable_ || c.circuits.empty()) return e;
    const Circ::Instrs& is = c.circuits[0].instrs;
    const std::size_t n = std::min<std::size_t>(is.size(), kSlots);
    for (std::size_t slot = 0; slot < n; ++slot) {
      const Instr32 x = is[slot];
      const std::uint32_t q0 = qubit_rank(x.q0()), q1 = qubit_rank(x.q1());
      // A qubit the packing cannot hold (only possible in values not made
      // by labelling) leaves the rest to the full comparison.
      if (q0 > 8 || q1 > 8 || x.gate() >= ngates_) break;
      const std::uint64_t v = 1 + (q0 * 9 + q1) * ngates_ + x.gate();
      if (slot < 4) e.hi |= v << (48 - 16 * slot);
      else e.lo |= v << (48 - 16 * (slot - 4));
    }
    return e;
  }

 private:
  static constexpr std::size_t kSlots = 8;
  static std::uint32_t qubit_rank(std::uint8_t q) { return q == EMPTY_QUBIT ? 8 : (q < 8 ? q : 9); }

  std::uint32_t ngates_;
  // 9 * 9 * ngates + 1 values must fit 16 bits.
  bool usable_ = 81 * static_cast<std::uint64_t>(ngates_) < 65535;
};

void sort_by_keys(std::vector<ECC>& classes, std::vector<SortEntry>& order) {
  std::sort(order.begin(), order.end(), [&](const SortEntry& a, const SortEntry& b) {
    if (a.hi != b.hi) return a.hi < b.hi;
    if (a.lo != b.lo) return a.lo < b.lo;
    const auto o = compare_classes(classes[a.index], classes[b.index]);
    return o != 0 ? o < 0 : a.index < b.index;
  });
  std::vector<ECC> sorted;
  sorted.reserve(classes.size());
  for (const SortEntry& e : order) sorted.push_back(std::move(classes[e.index]));
  classes.swap(sorted);
}

}  // namespace

void sort_classes(std::vector<ECC>& classes) {
  const SortKeys keys;
  std::vector<SortEntry> order;
  order.reserve(classes.size());
  for (std::size_t k = 0; k < classes.size(); ++k) order.push_back(keys.key(classes[k], k));
  sort_by_keys(classes, order);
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

ECCs simplify(const RawECCs& raw) {
  ECCs e;
  e.nqubits = raw.nqubits();
  e.classes.reserve(raw.num_classes());
  ClassLabeller labeller(raw.nqubits());
  std::vector<Instr32> chain;
  const SortKeys keys;
  std::vector<SortEntry> order;
  order.reserve(raw.num_classes());
  for (std::size_t i = 0; i < raw.num_classes(); ++i) {
    if ((i & 1023) == 0) poll_interrupt();
    labeller.clear();
    render_into(raw, raw.class_at(i), labeller, chain);
    e.classes.push_back(ECC{labeller.label()});
    // The sort key while the class is still in cache.
    order.push_back(keys.key(e.classes.back(), i));
  }
  sort_by_keys(e.classes, order);
  return e;
}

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

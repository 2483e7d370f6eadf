#include "search/simplify.h"

#include <algorithm>
#include <string>

#include "core/abort.h"
#include "core/hooks.h"

namespace vk {

namespace {

// Relabelling through a copy of the eight entries. The circuits it is used on
// have passed check_rendered, so every present qubit is below 8.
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

void check_rendered(const Circ& c, unsigned n) {
  if (c.perm.len() != n) {
    abort_with("Class circuit has a permutation of length " + std::to_string(c.perm.len()) + " in a collection of " +
               std::to_string(n) + " qubits");
  }
  if (qubit_span(c.instrs.data(), c.instrs.size()) > n) {
    abort_with("Permutation length must be greater than the max qubit index.");
  }
}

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

std::vector<Circ> canonical_class(std::span<const Circ> rendered, unsigned n) {
  if (n > 8) abort_with("Permutation length must be less than or equal to 8");
  const std::size_t m = rendered.size();
  if (m == 0) return {};

  std::vector<std::size_t> off(m + 1, 0);
  for (std::size_t j = 0; j < m; ++j) {
    check_rendered(rendered[j], n);
    off[j + 1] = off[j] + rendered[j].instrs.size();
  }

  // Every circuit numbered by first appearance; the smallest numbered list is
  // M0 and the circuits that give it are the anchors.
  std::vector<FirstAppearance> numbering(m);
  std::vector<Instr32> numbered(off[m]);
  for (std::size_t j = 0; j < m; ++j) {
    numbering[j] = first_appearance(rendered[j].instrs);
    const LabelMap relabel(numbering[j].map);
    for (std::size_t i = 0; i < rendered[j].instrs.size(); ++i) numbered[off[j] + i] = relabel(rendered[j].instrs[i]);
  }
  auto numbered_order = [&](std::size_t a, std::size_t b) {
    return compare_circuits(numbered.data() + off[a], off[a + 1] - off[a], Permutation(), numbered.data() + off[b],
                            off[b + 1] - off[b], Permutation());
  };
  std::size_t smallest = 0;
  for (std::size_t j = 1; j < m; ++j) {
    if (numbered_order(j, smallest) < 0) smallest = j;
  }

  Candidate best, cand;
  for (Candidate* c : {&best, &cand}) {
    c->instrs.resize(off[m]);
    c->perms.resize(m);
    c->order.resize(m);
  }
  bool have_best = false;

  for (std::size_t a = 0; a < m; ++a) {
    if (numbered_order(a, smallest) != 0) continue;
    const FirstAppearance& phi = numbering[a];
    const unsigned k = phi.count;
    std::uint8_t unused[8];
    unsigned nunused = 0;
    for (unsigned q = 0; q < n; ++q) {
      if (phi.map[q] == EMPTY_QUBIT) unused[nunused++] = static_cast<std::uint8_t>(q);
    }
    const Permutation pa_inv = rendered[a].perm.inverse();
    for (const Permutation pi : all_permutations(n - k)) {
      std::uint8_t s[8];
      for (unsigned q = 0; q < n; ++q) {
        if (phi.map[q] != EMPTY_QUBIT) s[q] = phi.map[q];
      }
      for (unsigned i = 0; i < nunused; ++i) s[unused[i]] = static_cast<std::uint8_t>(k + pi[i]);
      const Permutation sigma = Permutation::from_values(std::span<const std::uint8_t>(s, n));
      const Permutation sigma_inv = sigma.inverse();
      // The anchor's permutation becomes the identity.
      const Permutation tau = sigma.compose(pa_inv);
      const LabelMap relabel(sigma);
      for (std::size_t j = 0; j < m; ++j) {
        const Circ& c = rendered[j];
        Instr32* out = cand.instrs.data() + off[j];
        for (std::size_t i = 0; i < c.instrs.size(); ++i) out[i] = relabel(c.instrs[i]);
        cand.perms[j] = tau.compose(c.perm).compose(sigma_inv);
      }
      cand.sort(off);
      if (!have_best || cand.compare_list(best, off) < 0) {
        std::swap(best, cand);
        have_best = true;
      }
    }
  }

  std::vector<Circ> out;
  out.reserve(m);
  for (const std::uint32_t j : best.order) {
    out.emplace_back(Circ::Instrs(best.instrs.begin() + static_cast<std::ptrdiff_t>(off[j]),
                                  best.instrs.begin() + static_cast<std::ptrdiff_t>(off[j + 1])),
                     best.perms[j]);
  }
  return out;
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

void sort_classes(ECCs& e) {
  std::stable_sort(e.classes.begin(), e.classes.end(),
                   [](const ECC& a, const ECC& b) { return compare_classes(a, b) < 0; });
}

}  // namespace

ECCs simplify(const RawECCs& raw) {
  ECCs e;
  e.nqubits = raw.nqubits();
  e.classes.reserve(raw.num_classes());
  // One class at a time, so only one rendered class exists besides the result.
  for (std::size_t i = 0; i < raw.num_classes(); ++i) {
    if ((i & 1023) == 0) poll_interrupt();
    e.classes.push_back(ECC{canonical_class(render_class(raw, raw.class_at(i)), raw.nqubits())});
  }
  sort_classes(e);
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
  sort_classes(e);
  return e;
}

}  // namespace vk

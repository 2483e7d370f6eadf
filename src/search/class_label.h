// The canonical labelling of one class (see simplify.h for the frame it
// picks), with buffers kept from class to class.
#pragma once

#include <compare>
#include <cstdint>
#include <span>
#include <vector>

#include "eccs/eccs.h"
#include "identity/circuit.h"
#include "search/chain_reader.h"
#include "search/raw_eccs.h"

namespace vk {

namespace detail {

// The circuit order over a circuit held as a range of a flat buffer plus its
// permutation: count, instruction keys, permutation word.
inline std::strong_ordering compare_circuits(const Instr32* a, std::size_t na, Permutation pa, const Instr32* b,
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

// The labelling of one class at a time, with buffers kept between classes so
// that a whole collection costs no allocation beyond its result.
class ClassLabeller {
 public:
  explicit ClassLabeller(unsigned n) : n_(n) {
    check_permutation_length(n);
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
  void add(const Circ& c) { std::copy(c.instrs.begin(), c.instrs.end(), add(c.instrs.size(), c.perm)); }
  // Appends entry e of a raw class in the class's frame.
  void add(ChainReader& chains, const CircuitEntry& e);

  // Reads the single entry e of a class and tells whether the class is its
  // numbered circuit (chains.numbered()) with the identity permutation. False
  // leaves the class to add and label.
  bool numbering_labels(ChainReader& chains, const CircuitEntry& e) const;

  std::vector<Circ> label();
  // The same, appended to pool as its last class.
  void label_into(ECCs& pool);

 private:
  // Labels the class and calls emit(instrs, perm) for each circuit in order.
  template <class Emit>
  void label_with(Emit&& emit);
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

}  // namespace detail

// The canonical list of one class, given its circuits in one common frame:
// every permutation of length nqubits (at most 8) and every qubit below it.
std::vector<Circ> canonical_class(std::span<const Circ> rendered, unsigned nqubits);

// Every entry of one raw class as a circuit in the class's own frame (see
// render_entry). Entry order is kept.
std::vector<Circ> render_class(const RawECCs& raw, const CircuitECC& c);

}  // namespace vk

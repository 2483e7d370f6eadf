// Equivalence classes of circuits after simplification. An ECC is a list of
// circuits that all describe one operator; the first is the representative,
// and the permutations of the others are read relative to the first one's
// whenever they are shown or run. An ECCs is the sorted list of classes of
// one search together with its qubit count. Both are plain immutable values.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "core/pod_array.h"
#include "identity/circuit.h"
#include "identity/idcircuit.h"

namespace vk {

// One class on its own (a Python ECC, a class taken out of a collection).
struct ECC {
  std::vector<Circ> circuits;

  friend bool operator==(const ECC&, const ECC&) = default;
};

// One circuit of a collection, read where the collection keeps it.
struct StoredCirc {
  std::span<const Instr32> instrs;
  Permutation perm;

  Circ to_circ() const { return Circ(Circ::Instrs(instrs.begin(), instrs.end()), perm); }
};

// A collection keeps all its circuits in one pool: every instruction in one
// array, each circuit an end offset into it and a permutation, each class an
// end offset into the circuits. So a stored circuit costs its instructions
// plus 12 bytes, a class 8 bytes, and nothing is allocated per circuit.
class ECCs {
 public:
  std::uint64_t nqubits = 0;

  ECCs() = default;
  explicit ECCs(std::uint64_t nq) : nqubits(nq) {}
  ECCs(const std::vector<ECC>& classes, std::uint64_t nq);

  // Number of classes.
  std::size_t size() const { return class_end_.size(); }
  // Global index of class k's first circuit, and the number of its circuits.
  std::size_t class_begin(std::size_t k) const { return k == 0 ? 0 : class_end_[k - 1]; }
  std::size_t class_size(std::size_t k) const { return class_end_[k] - class_begin(k); }
  // Circuit c of the collection (global index) or circuit i of class k.
  StoredCirc circuit(std::size_t c) const {
    const std::size_t b = c == 0 ? 0 : circ_end_[c - 1];
    return {std::span<const Instr32>(instrs_.data() + b, circ_end_[c] - b), perms_[c]};
  }
  StoredCirc circuit(std::size_t k, std::size_t i) const { return circuit(class_begin(k) + i); }
  // Class k taken out as a value; every class in order.
  ECC class_at(std::size_t k) const;
  std::vector<ECC> classes() const;

  // Building: add_class opens a class, add_circuit appends to the last one.
  void add_class() { class_end_.push_back(perms_.size()); }
  void add_circuit(std::span<const Instr32> instrs, Permutation perm) {
    instrs_.append(instrs.data(), instrs.size());
    circ_end_.push_back(instrs_.size());
    perms_.push_back(perm);
    class_end_.back() = perms_.size();
  }
  // Or instruction by instruction: push_instr appends to the circuit being
  // built, close_circuit ends it with its permutation.
  void push_instr(Instr32 x) { instrs_.push_back(x); }
  void close_circuit(Permutation perm) {
    circ_end_.push_back(instrs_.size());
    perms_.push_back(perm);
    class_end_.back() = perms_.size();
  }
  void add_class(std::span<const Circ> circuits);
  void add_class(const ECC& c) { add_class(c.circuits); }
  // Appends circuits [begin, end) of another collection as one class.
  void add_class_from(const ECCs& o, std::size_t k);
  void reserve(std::size_t classes, std::size_t circuits, std::size_t instrs);

  // Filling in bulk: fill(classes, circuits, instrs) sizes the pool without
  // writing it, and the caller then writes every element, each part by
  // whichever thread: class k's entry is the end offset of its circuits,
  // circuit c's the end offset of its instructions. With a pool, the parts
  // are sized into pages taken from it (see PodArray::resize_for_overwrite).
  struct Fill {
    std::uint64_t* class_end;
    std::uint64_t* circ_end;
    Permutation* perms;
    Instr32* instrs;
  };
  Fill fill(std::size_t classes, std::size_t circuits, std::size_t instrs, PagePool* pool = nullptr);
  // Gives back what growing left unused.
  void shrink_to_fit();
  // Bytes held by the pool (capacities).
  std::size_t memory_bytes() const;

  friend bool operator==(const ECCs&, const ECCs&) = default;

 private:
  PodArray<Instr32> instrs_;
  PodArray<std::uint64_t> circ_end_;
  PodArray<Permutation> perms_;
  PodArray<std::uint64_t> class_end_;
};

// The order in which classes are listed: circuit by circuit, each circuit by
// its instruction keys position by position (a proper prefix first), then by
// its permutation word; a class that is a proper prefix of the other first.
// Unlike the circuit order, instruction counts are not compared first.
std::strong_ordering compare_in_class_order(const Circ& a, const Circ& b);
std::strong_ordering compare_in_class_order(std::span<const Instr32> a, Permutation pa, std::span<const Instr32> b,
                                            Permutation pb);
std::strong_ordering compare_classes(const ECC& a, const ECC& b);

// The permutation p read relative to p0: e[j] = p0^-1[p[j]]. Aborts when a
// word (possibly read from a file) claims more than 8 entries or the lengths
// differ.
Permutation relative_perm(Permutation p0, Permutation p);
// The instructions of c followed by the swaps realising its permutation read
// relative to p0.
Circ::Instrs instrs_with_relative_swaps(const Circ& c, Permutation p0);
// The relative form of circuit i: relative to the class's first circuit.
// Aborts on a class without circuits.
Circ::Instrs relative_form(const ECC& c, std::size_t i);
// relative_form of every circuit, in order.
std::vector<Circ::Instrs> circuits_with_swaps(const ECC& c);

// "ECC {\n\th(0) h(0),\n\t,\n}": every circuit's relative form on its own
// line. Aborts on a class without circuits.
std::string ecc_text(const ECC& c);
// The texts of the classes with two or more circuits, joined by " & ".
std::string eccs_text(const ECCs& e);

// The classes with more than one circuit, order and qubit count kept.
ECCs filter_single(const ECCs& e);

// Runs every circuit's relative form on one fresh random state (seeded from
// the operating system) and returns the classes whose circuits do not all
// give the first circuit's state, up to global phase.
std::vector<ECC> check_classes(const ECCs& e);

// One record per further circuit Ci of every class: the canonical identity of
// inverse(C0) + Ci, the inverse H of the first circuit, and Ci. Sorted stably
// by identity, then H, then Ci. Aborts on a class without circuits.
using IdentityRecord = std::tuple<IdentityCirc, Circ, Circ>;
std::vector<IdentityRecord> to_identity_circuits(const ECCs& e);

}  // namespace vk

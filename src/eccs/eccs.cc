/*
 * Orders, prints, checks and converts classes of circuits, which a pool keeps end to end in flat
 * arrays. Printing and checking read each circuit relative to the first of its class: its
 * instructions, followed by swaps for the permutation that remains once the first circuit's is
 * undone. That makes the first circuit the reference, so these paths stop on a class that has
 * none.
 */
#include "eccs/eccs.h"

#include <algorithm>
#include <cstring>

#include "core/abort.h"
#include "core/hooks.h"
#include "core/rng.h"
#include "state/state_vec.h"

namespace vk {

namespace {

// Words read from a file may claim up to 15 entries; composing them would read
// fields that do not exist.
Permutation checked_perm(Permutation p) {
  // Called for its check alone; the length it returns is dropped.
  p.checked_len();
  return p;
}

const Circ& first_circuit(const ECC& c) {
  check_index(0, c.circuits.size());
  return c.circuits[0];
}

}  // namespace

// Instruction keys over the common length decide first, then the length, then the permutation. A
// longer circuit can therefore sort before a shorter one if an early key differs.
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

// Compares circuits pairwise in stored order, so the same circuits stored in another order make a
// different class. If one class is a prefix of the other, the shorter comes first.
std::strong_ordering compare_classes(const ECC& a, const ECC& b) {
  const std::size_t n = std::min(a.circuits.size(), b.circuits.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (auto o = compare_in_class_order(a.circuits[i], b.circuits[i]); o != 0) return o;
  }
  return a.circuits.size() <=> b.circuits.size();
}

// Inverse of p0 composed with p. For p equal to p0 this is the identity, which is why a class's
// first circuit gains no swaps.
Permutation relative_perm(Permutation p0, Permutation p) { return checked_perm(p0).inverse().compose(checked_perm(p)); }

Circ::Instrs instrs_with_relative_swaps(const Circ& c, Permutation p0) {
  return Circ(c.instrs, relative_perm(p0, c.perm)).instrs_with_swaps();
}

Circ::Instrs relative_form(const ECC& c, std::size_t i) {
  const Permutation p0 = first_circuit(c).perm;
  check_index(i, c.circuits.size());
  return instrs_with_relative_swaps(c.circuits[i], p0);
}

std::vector<Circ::Instrs> circuits_with_swaps(const ECC& c) {
  // Called only for its check: with no circuits the loop below would not run, and an empty class
  // would pass as an empty result.
  first_circuit(c);
  std::vector<Circ::Instrs> out;
  out.reserve(c.circuits.size());
  for (std::size_t i = 0; i < c.circuits.size(); ++i) out.push_back(relative_form(c, i));
  return out;
}

namespace {

// The text of a class of n circuits, get(i) giving circuit i; aborts on a
// class without circuits.
template <class Get>
void append_class_text(std::string& s, std::size_t n, Get&& get) {
  // Must precede get(0), which supplies the reference permutation.
  check_index(0, n);
  const Permutation p0 = get(0).perm;
  s += "ECC {\n";
  for (std::size_t i = 0; i < n; ++i) {
    s += '\t';
    const StoredCirc c = get(i);
    const Circ::Instrs form =
        Circ(Circ::Instrs(c.instrs.begin(), c.instrs.end()), relative_perm(p0, c.perm)).instrs_with_swaps();
    for (std::size_t k = 0; k < form.size(); ++k) {
      if (k) s += ' ';
      s += form[k].text();
    }
    s += ",\n";
  }
  s += '}';
}

StoredCirc view_of(const Circ& c) { return {c.instrs, c.perm}; }

}  // namespace

std::string ecc_text(const ECC& c) {
  std::string s;
  append_class_text(s, c.circuits.size(), [&](std::size_t i) { return view_of(c.circuits[i]); });
  return s;
}

std::string eccs_text(const ECCs& e) {
  std::string s;
  // Tracks whether anything was printed, as k cannot: with class sizes 1, 2, 3 the first text
  // comes from k = 1 and must have no separator before it.
  bool first = true;
  for (std::size_t k = 0; k < e.size(); ++k) {
    if (e.class_size(k) < 2) continue;
    if (!first) s += " & ";
    first = false;
    append_class_text(s, e.class_size(k), [&](std::size_t i) { return e.circuit(k, i); });
  }
  return s;
}

// Drops classes with fewer than two circuits, empty ones included; the rest keep their order and
// the qubit count.
ECCs filter_single(const ECCs& e) {
  ECCs out(e.nqubits);
  for (std::size_t k = 0; k < e.size(); ++k) {
    if (e.class_size(k) >= 2) out.add_class_from(e, k);
  }
  return out;
}

// Runs every circuit of a class on the same random state and compares hashes with the first
// circuit's. A class of one circuit cannot fail.
std::vector<ECC> check_classes(const ECCs& e) {
  // Circuits act on at most 8 qubits; a larger count can only come from a
  // corrupt file and would ask for an enormous state.
  if (e.nqubits > 8) {
    abort_with("ECCs qubit count must be less than or equal to 8, got " + std::to_string(e.nqubits));
  }
  Rng rng = Rng::from_os();
  // Shared by all circuits, because hashes are comparable only between runs from the same state.
  const StateVec start = StateVec::random(rng, static_cast<unsigned>(e.nqubits));
  std::vector<ECC> failing;
  StateVec s;
  InterruptBudget interrupt;  // by gates applied: a loaded class may be long
  for (std::size_t k = 0; k < e.size(); ++k) {
    // Charged per class, since circuits without gates or swaps add nothing to the budget below.
    interrupt.spend(1);
    const std::size_t n = e.class_size(k);
    check_index(0, n);
    const Permutation p0 = e.circuit(k, 0).perm;
    std::uint64_t first_hash = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const StoredCirc c = e.circuit(k, i);
      // The circuit's relative form: its instructions, then the swaps of its
      // permutation read relative to the first circuit's.
      const auto swaps = relative_perm(p0, c.perm).swap_decomposition();
      // Gates change s in place, so each circuit needs the start state restored.
      s = start;
      // Cost is gates times 2^nqubits: 10 gates and swaps on 3 qubits spend 80.
      interrupt.spend((c.instrs.size() + swaps.size()) << e.nqubits);
      for (const Instr32 x : c.instrs) s.apply_instr(x);
      for (const auto& [lo, hi] : swaps) s.apply_instr(Instr32(gates::swap(), lo, hi));
      s.normalize_arg();
      const std::uint64_t h = s.hash_value();
      if (i == 0) {
        first_hash = h;
      } else if (h != first_hash) {
        failing.push_back(e.class_at(k));
        // One mismatch is enough; stopping here also keeps the class from being listed twice.
        break;
      }
    }
  }
  return failing;
}

// Joins the inverse of each class's first circuit to every other circuit in it, so a class of n
// circuits yields n - 1 records and a single one yields none.
std::vector<IdentityRecord> to_identity_circuits(const ECCs& e) {
  std::vector<IdentityRecord> out;
  for (std::size_t k = 0; k < e.size(); ++k) {
    poll_interrupt();
    check_index(0, e.class_size(k));
    const Circ h = e.circuit(k, 0).to_circ().inverse();
    for (std::size_t i = 1; i < e.class_size(k); ++i) {
      const Circ ci = e.circuit(k, i).to_circ();
      out.emplace_back(rotate_representative(h.concat(ci)), h, ci);
    }
  }
  // Stable, so records that compare equal stay in class order.
  std::stable_sort(out.begin(), out.end(), [](const IdentityRecord& a, const IdentityRecord& b) { return a < b; });
  return out;
}

// ---- the pool ----------------------------------------------------------------

ECCs::ECCs(const std::vector<ECC>& classes, std::uint64_t nq) : nqubits(nq) {
  // Totals are counted first so that the arrays are sized once instead of growing while classes
  // are added.
  std::size_t circuits = 0, instrs = 0;
  for (const ECC& c : classes) {
    circuits += c.circuits.size();
    for (const Circ& x : c.circuits) instrs += x.instrs.size();
  }
  reserve(classes.size(), circuits, instrs);
  for (const ECC& c : classes) add_class(c);
}

ECC ECCs::class_at(std::size_t k) const {
  check_index(k, size(), "class");
  ECC c;
  c.circuits.reserve(class_size(k));
  for (std::size_t i = 0; i < class_size(k); ++i) c.circuits.push_back(circuit(k, i).to_circ());
  return c;
}

std::vector<ECC> ECCs::classes() const {
  std::vector<ECC> out;
  out.reserve(size());
  for (std::size_t k = 0; k < size(); ++k) out.push_back(class_at(k));
  return out;
}

void ECCs::add_class(std::span<const Circ> circuits) {
  // Starts the class before its circuits are added; an empty span leaves a class without circuits.
  add_class();
  for (const Circ& c : circuits) add_circuit(c.instrs, c.perm);
}

void ECCs::add_class_from(const ECCs& o, std::size_t k) {
  add_class();
  for (std::size_t i = 0; i < o.class_size(k); ++i) {
    const StoredCirc c = o.circuit(k, i);
    add_circuit(c.instrs, c.perm);
  }
}

// Sizes the arrays without writing new elements and returns pointers for the caller to fill. Pages
// from the pool may hold old data, so every new element must be written before it is read. Growing
// or trimming an array can move it and leave these pointers stale.
ECCs::Fill ECCs::fill(std::size_t classes, std::size_t circuits, std::size_t instrs, PagePool* pool) {
  class_end_.resize_for_overwrite(classes, pool);
  circ_end_.resize_for_overwrite(circuits, pool);
  perms_.resize_for_overwrite(circuits, pool);
  instrs_.resize_for_overwrite(instrs, pool);
  return {class_end_.data(), circ_end_.data(), perms_.data(), instrs_.data()};
}

void ECCs::reserve(std::size_t classes, std::size_t circuits, std::size_t instrs) {
  class_end_.reserve(classes);
  circ_end_.reserve(circuits);
  perms_.reserve(circuits);
  instrs_.reserve(instrs);
}

void ECCs::shrink_to_fit() {
  class_end_.shrink_to_fit();
  circ_end_.shrink_to_fit();
  perms_.shrink_to_fit();
  instrs_.shrink_to_fit();
}

// Counts capacity, not size, so room reserved but unused is included.
std::size_t ECCs::memory_bytes() const {
  return class_end_.capacity() * sizeof(std::uint64_t) + circ_end_.capacity() * sizeof(std::uint64_t) +
         perms_.capacity() * sizeof(Permutation) + instrs_.capacity() * sizeof(Instr32);
}

}  // namespace vk

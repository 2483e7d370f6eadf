/*
 * Stores circuits grouped into classes that share an evaluator key, with each circuit held as a
 * node in a parent-linked arena so that common prefixes are stored once. An insert goes from key
 * to class index through a sharded hash index, and then either founds a class or passes an
 * admission test on the circuit's first and last gates. Each recorded circuit carries a front and
 * a back permutation, which let gates and whole circuits with different qubit labels be compared
 * or rewritten in one another's labels. Queries evaluate a circuit, look up its key and rebuild
 * the stored circuits by walking the arena.
 */
#include "search/raw_eccs.h"

#include <algorithm>
#include <string>
#include <utility>

#include "core/abort.h"
#include "core/hooks.h"

namespace vk {

// ---- nodes -----------------------------------------------------------------

std::uint32_t NodeArena::push(std::uint32_t parent, Instr32 instr) {
  // NO_NODE is reserved for the empty circuit.
  if (nodes_.size() >= NO_NODE) abort_with("Too many circuit nodes for 32-bit node indices");
  nodes_.emplace_back(CircuitNode{parent, instr});
  return static_cast<std::uint32_t>(nodes_.size() - 1);
}

// The limit is tested by subtraction because nodes_.size() + count could wrap. This relies on
// nodes_.size() never passing NO_NODE, which this check and the one in push maintain.
std::uint32_t NodeArena::extend(std::size_t count) {
  // NO_NODE is reserved for the empty circuit.
  if (count > NO_NODE - nodes_.size()) abort_with("Too many circuit nodes for 32-bit node indices");
  return static_cast<std::uint32_t>(nodes_.extend_uninitialized(count));
}

// Walks from the circuit's last gate to its first through the parent links, hence the reversal at
// the end. NO_NODE gives an empty list. Each index must pass the check against stored before it is
// read.
void NodeArena::instrs_of(std::uint32_t node, std::vector<Instr32>& out, std::size_t stored) const {
  out.clear();
  while (node != NO_NODE) {
    check_index(node, stored, "circuit node");
    const CircuitNode& n = (*this)[node];
    out.push_back(n.instr);
    // Parents are always created before their children; a parent at or after
    // its child would be a corrupted chain.
    if (n.parent != NO_NODE && n.parent >= node) abort_with("Corrupted circuit node chain");
    node = n.parent;
  }
  std::reverse(out.begin(), out.end());
}

std::vector<Instr32> NodeArena::instrs_of(std::uint32_t node) const {
  std::vector<Instr32> out;
  instrs_of(node, out);
  return out;
}

// ---- classes -----------------------------------------------------------------

RawECCs::RawECCs(const Evaluator& evaluator) : RawECCs(evaluator, std::make_shared<NodeArena>()) {}

RawECCs::RawECCs(const Evaluator& evaluator, std::shared_ptr<NodeArena> arena, unsigned shards)
    : arena_(std::move(arena)), index_(shards == 0 ? 1 : shards) {
  init(evaluator);
}

// Files the empty circuit as class 0, so classes_ must still be empty here. Its size of 0 is what
// switch_evaluator later uses to recognise this class as replaceable.
void RawECCs::init(const Evaluator& evaluator) {
  const std::uint64_t key = evaluator.initial_key();
  const unsigned n = evaluator.nqubits();
  const Permutation id = Permutation::identity(n);
  nqubits_ = n;
  CircuitECC& c = classes_.emplace_back();
  c.circuits.push_back(CircuitEntry{NO_NODE, id, id});
  c.size = 0;
  file_key(key, 0u);
}

const CircuitECC* RawECCs::lookup(std::uint64_t key) const {
  const std::uint32_t i = class_index(key);
  return i == NO_CLASS ? nullptr : &classes_[i];
}

// A gate is a front if no earlier gate shares a qubit with it, and a back if no later one does.
// For cx(0, 1) h(2) cx(1, 2), the fronts are cx(0, 1) and h(2); the only back is cx(1, 2), since
// it touches qubits used by both others.
CircuitEnds CircuitEnds::of(std::span<const Instr32> c) {
  CircuitEnds e;
  for (const Instr32 i : c) {
    const unsigned m = i.arg_mask();
    if ((m & e.mask) == 0) e.fronts.push_back(i);
    e.mask |= m;
  }
  unsigned seen = 0;
  for (std::size_t k = c.size(); k-- > 0;) {
    const unsigned m = c[k].arg_mask();
    if ((m & seen) == 0) e.backs.push_back(c[k]);
    seen |= m;
  }
  return e;
}

// Gives the same lists, in the same order, as of() on the longer circuit, without rescanning it. c
// must be a different object from this one, because backs is cleared before c.backs is read.
void CircuitEnds::extend(const CircuitEnds& c, Instr32 i) {
  // A front of c stays a front; i is one when it touches no used qubit. The
  // backs are i, then those of c that i does not touch.
  const unsigned m = i.arg_mask();
  fronts = c.fronts;
  if ((m & c.mask) == 0) fronts.push_back(i);
  backs.clear();
  backs.push_back(i);
  for (const Instr32 b : c.backs) {
    if ((b.arg_mask() & m) == 0) backs.push_back(b);
  }
  mask = c.mask | m;
}

RawECCs::Inserted RawECCs::insert(std::uint64_t key, Permutation front_perm, Permutation back_perm,
                                  std::uint32_t parent, std::span<const Instr32> c, std::uint32_t existing) {
  if (c.empty()) abort_with("Only non-empty circuits can be inserted into a class");
  return insert(key, NO_CLASS, front_perm, back_perm, parent, c.back(), c.size(), CircuitEnds::of(c), existing);
}

// Passing a known cls skips the index lookup; NO_CLASS means find the class by key or found it. A
// node given as existing is reused, otherwise one is pushed under parent. The result tells whether
// a class was founded, the node (NO_NODE when the circuit was refused) and the class index.
RawECCs::Inserted RawECCs::insert(std::uint64_t key, std::uint32_t cls, Permutation front_perm, Permutation back_perm,
                                  std::uint32_t parent, Instr32 last, std::size_t length, const CircuitEnds& ends,
                                  std::uint32_t existing) {
  if (cls == NO_CLASS) {
    if (classes_.size() >= NO_CLASS) abort_with("Too many classes for 32-bit class indices");
    // One probe both finds and files the key. The value filed is the class count before the append
    // below, which is the index the new class then gets.
    const auto [it, fresh] = index_[shard_of(key)].try_emplace(key, static_cast<std::uint32_t>(classes_.size()));
    if (fresh) {
      const std::uint32_t node = existing != NO_NODE ? existing : arena_->push(parent, last);
      found_class(classes_.emplace_back(), front_perm, back_perm, length, ends, node);
      return {true, node, it->second};
    }
    cls = it->second;
  }
  CircuitECC& k = class_for_admission(cls);
  // The node is made only for a circuit admitted (and then once for all its
  // pairs): the entry is given a placeholder and told its node after.
  if (!admit(k, front_perm, back_perm, ends, NO_NODE)) return {false, NO_NODE, cls};
  const std::uint32_t node = existing != NO_NODE ? existing : arena_->push(parent, last);
  // admit has just appended the entry, so it is the last one. Left at NO_NODE, it would read back
  // as the empty circuit.
  k.circuits.back().node = node;
  return {false, node, cls};
}

// Gates are stored in the class's common labels: fronts through the inverse of front_perm, backs
// through back_perm. If front_perm sends 0 to 2, a front gate on qubit 2 is recorded on qubit 0.
// No duplicate test is needed, as the class is new.
void RawECCs::found_class(CircuitECC& k, Permutation front_perm, Permutation back_perm, std::size_t length,
                          const CircuitEnds& ends, std::uint32_t node) {
  const Permutation front_inv = front_perm.inverse();
  for (const Instr32 f : ends.fronts) k.add_front(f.relabel(front_inv));
  for (const Instr32 b : ends.backs) k.add_back(b.relabel(back_perm));
  k.circuits.push_back(CircuitEntry{node, front_perm, back_perm});
  k.size = static_cast<std::uint32_t>(length);
}

bool RawECCs::admit(CircuitECC& k, Permutation front_perm, Permutation back_perm, const CircuitEnds& ends,
                    std::uint32_t node) {
  const Permutation front_inv = front_perm.inverse();
  // A circuit that shares a first or last gate with a recorded one adds an
  // equivalence that follows from a shorter one.
  GateList fronts, backs;
  // All gates are tested before any is added, so a refused circuit leaves the class unchanged.
  for (const Instr32 f : ends.fronts) {
    const Instr32 r = f.relabel(front_inv);
    if (k.has_front(r)) return false;
    fronts.push_back(r);
  }
  for (const Instr32 b : ends.backs) {
    const Instr32 r = b.relabel(back_perm);
    if (k.has_back(r)) return false;
    backs.push_back(r);
  }
  for (const Instr32 f : fronts) k.add_front(f);
  for (const Instr32 b : backs) k.add_back(b);
  k.circuits.push_back(CircuitEntry{node, front_perm, back_perm});
  return true;
}

// Appends the class without filing a key, so lookup cannot reach it until its key is filed under
// the returned index.
std::uint32_t RawECCs::add_class(CircuitECC&& k) {
  if (classes_.size() >= NO_CLASS) abort_with("Too many classes for 32-bit class indices");
  classes_.emplace_back(std::move(k));
  return static_cast<std::uint32_t>(classes_.size() - 1);
}

std::uint32_t RawECCs::extend_classes(std::size_t count) {
  if (count > NO_CLASS - classes_.size()) abort_with("Too many classes for 32-bit class indices");
  return static_cast<std::uint32_t>(classes_.extend_uninitialized(count));
}

// Rewrites each circuit of the matching class in the labels of instrs, or returns nullopt if the
// key is not filed. Only the first pair of instrs is used, as one alignment is enough to place
// each stored circuit.
std::optional<std::vector<Circ>> RawECCs::find_equivalents(const Evaluator& evaluator,
                                                           std::span<const Instr32> instrs) const {
  PermPairs pairs;
  const std::uint64_t key = evaluator.key_and_pairs(instrs, pairs);
  const CircuitECC* k = lookup(key);
  if (k == nullptr) return std::nullopt;
  const Permutation tq_inv = pairs.front().first.inverse();
  const Permutation bq_inv = pairs.front().second.inverse();
  std::vector<Circ> out;
  out.reserve(k->circuits.size());
  std::vector<Instr32> buf;
  for (const CircuitEntry& e : k->circuits) {
    // d carries the stored circuit's input labels onto those of instrs, f its
    // output labels; the trailing permutation joins the two frames.
    const Permutation d = e.front_perm.compose(tq_inv);
    const Permutation f = bq_inv.compose(e.back_perm);
    // Stored qubit front_perm[i] has to become the qubit that instrs' own front permutation gives
    // for i. If these are 2 and 1 for i = 0, d_inv turns 2 into 1.
    const Permutation d_inv = d.inverse();
    instrs_of(e, buf);
    Circ::Instrs relabelled;
    relabelled.reserve(buf.size());
    for (const Instr32 i : buf) relabelled.push_back(i.relabel(d_inv));
    out.push_back(Circ::make(std::move(relabelled), f.compose(d)));
  }
  return out;
}

// The class's first circuit stands for the whole class, so instr is read in that circuit's labels.
std::optional<std::uint64_t> RawECCs::compute_next_key(const Evaluator& evaluator, std::uint64_t current_key,
                                                       Instr32 instr) const {
  const CircuitECC* k = lookup(current_key);
  if (k == nullptr) return std::nullopt;
  std::vector<Instr32> buf;
  instrs_of(k->circuits.front(), buf);
  buf.push_back(instr);
  const std::uint64_t next = evaluator.key(buf);
  if (lookup(next) == nullptr) return std::nullopt;
  return next;
}

// Node indices stay valid in the result because it shares this table's arena; only keys and
// permutations are computed anew.
RawECCs RawECCs::switch_evaluator(const Evaluator& new_evaluator) const {
  RawECCs out(new_evaluator, arena_);
  std::vector<Instr32> buf;
  PermPairs pairs;
  for (std::size_t ci = 0; ci < classes_.size(); ++ci) {
    poll_interrupt();
    const CircuitECC& src = classes_[ci];
    instrs_of(src.circuits.front(), buf);
    const std::uint64_t key = new_evaluator.key(buf);
    CircuitECC cls;
    cls.size = static_cast<std::uint32_t>(buf.size());
    for (const CircuitEntry& e : src.circuits) {
      instrs_of(e, buf);
      const std::uint64_t k2 = new_evaluator.key_and_pairs(buf, pairs);
      // Members of a class must agree under the new evaluator too; a differing key means they were
      // not equivalent.
      if (k2 != key) abort_with("Inconsistent ECC detected during evaluator switch");
      cls.circuits.push_back(CircuitEntry{e.node, pairs.front().first, pairs.front().second});
    }
    const auto [it, fresh] =
        out.index_[out.shard_of(key)].try_emplace(key, static_cast<std::uint32_t>(out.classes_.size()));
    if (fresh) {
      out.classes_.emplace_back(std::move(cls));
    } else {
      CircuitECC& previous = out.classes_[it->second];
      // Only the empty-circuit class made by the constructor has size 0, and the one from this
      // table replaces it. A larger size means that two separate classes now share a key.
      if (previous.size != 0) {
        abort_with("Hash collision detected during evaluator switch: " + out.debug(previous) + " vs " + debug(src));
      }
      previous = std::move(cls);
    }
  }
  return out;
}

namespace {

template <class List, class F>
void append_list(std::string& s, const List& list, F&& item) {
  s += '[';
  bool first = true;
  for (const auto& x : list) {
    if (!first) s += ", ";
    first = false;
    item(x);
  }
  s += ']';
}

}  // namespace

std::string RawECCs::debug(const CircuitECC& c) const {
  std::string s = "CircuitECC { size: " + std::to_string(c.size) + ", front_gates: ";
  append_list(s, c.front_gates(), [&](Instr32 i) { s += i.text(); });
  s += ", back_gates: ";
  append_list(s, c.back_gates(), [&](Instr32 i) { s += i.text(); });
  s += ", circuits: ";
  std::vector<Instr32> buf;
  append_list(s, c.circuits, [&](const CircuitEntry& e) {
    s += "CircuitEntry { node: ";
    instrs_of(e, buf);
    append_list(s, buf, [&](Instr32 i) { s += i.text(); });
    s += ", front_perm: " + e.front_perm.text() + ", back_perm: " + e.back_perm.text() + " }";
  });
  s += " }";
  return s;
}

// Classes and nodes survive, but key lookups miss from here on, so an insert without a known class
// would found a second class for an old key.
void RawECCs::release_index() {
  // Each shard's table goes; the shards stay, so lookups still find their
  // (empty) table.
  for (Index& index : index_) Index().swap(index);
}

void RawECCs::clear() {
  release_index();
  classes_.clear();
  // A fresh arena is taken instead of emptying the old one, which tables made by switch_evaluator
  // may still share.
  arena_ = std::make_shared<NodeArena>();
}

// An estimate: a shared arena is counted in full by each table that holds it, and each index slot
// counts one byte beyond its pair. With a 16-byte pair, 1024 slots add 17408 bytes.
std::size_t RawECCs::memory_bytes() const {
  std::size_t bytes = arena_->size() * sizeof(CircuitNode) + classes_.size() * sizeof(CircuitECC);
  for (const Index& index : index_) bytes += index.capacity() * (sizeof(std::pair<std::uint64_t, std::uint32_t>) + 1);
  for (std::size_t i = 0; i < classes_.size(); ++i) {
    const CircuitECC& c = classes_[i];
    bytes += c.gates_heap_bytes();
    if (c.circuits.size() > 1) bytes += c.circuits.capacity() * sizeof(CircuitEntry);
  }
  return bytes;
}

}  // namespace vk

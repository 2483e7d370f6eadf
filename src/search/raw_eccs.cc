#include "search/raw_eccs.h"

#include <algorithm>
#include <deque>
#include <exception>
#include <string>
#include <utility>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "core/abort.h"
#include "core/cpu_time.h"
#include "core/hooks.h"
#include "state/state_vec.h"

namespace vk {

// ---- nodes -----------------------------------------------------------------

std::uint32_t NodeArena::push(std::uint32_t parent, Instr32 instr) {
  // NO_NODE is reserved for the empty circuit.
  if (nodes_.size() >= NO_NODE) abort_with("Too many circuit nodes for 32-bit node indices");
  nodes_.emplace_back(CircuitNode{parent, instr});
  return static_cast<std::uint32_t>(nodes_.size() - 1);
}

void NodeArena::instrs_of(std::uint32_t node, std::vector<Instr32>& out) const {
  out.clear();
  while (node != NO_NODE) {
    check_index(node, nodes_.size(), "circuit node");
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

RawECCs::RawECCs(const Evaluator& evaluator, std::shared_ptr<NodeArena> arena) : arena_(std::move(arena)) {
  init(evaluator);
}

void RawECCs::init(const Evaluator& evaluator) {
  const std::uint64_t key = evaluator.initial_key();
  const unsigned n = evaluator.nqubits();
  const Permutation id = Permutation::identity(n);
  nqubits_ = n;
  CircuitECC& c = classes_.emplace_back();
  c.circuits.push_back(CircuitEntry{NO_NODE, id, id});
  c.size = 0;
  index_.try_emplace(key, 0u);
}

const CircuitECC* RawECCs::lookup(std::uint64_t key) const {
  const std::uint32_t i = class_index(key);
  return i == NO_CLASS ? nullptr : &classes_[i];
}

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

RawECCs::Inserted RawECCs::insert(std::uint64_t key, std::uint32_t cls, Permutation front_perm,
                                  Permutation back_perm, std::uint32_t parent, Instr32 last, std::size_t length,
                                  const CircuitEnds& ends, std::uint32_t existing) {
  const Permutation front_inv = front_perm.inverse();
  if (cls == NO_CLASS) {
    if (classes_.size() >= NO_CLASS) abort_with("Too many classes for 32-bit class indices");
    const auto [it, fresh] = index_.try_emplace(key, static_cast<std::uint32_t>(classes_.size()));
    if (fresh) {
      const std::uint32_t node = existing != NO_NODE ? existing : arena_->push(parent, last);
      CircuitECC& k = classes_.emplace_back();
      for (const Instr32 f : ends.fronts) k.add_front(f.relabel(front_inv));
      for (const Instr32 b : ends.backs) k.add_back(b.relabel(back_perm));
      k.circuits.push_back(CircuitEntry{node, front_perm, back_perm});
      k.size = static_cast<std::uint32_t>(length);
      return {true, node, it->second};
    }
    cls = it->second;
  }
  check_index(cls, classes_.size(), "class");
  CircuitECC& k = classes_[cls];
  // A circuit that shares a first or last gate with a recorded one adds an
  // equivalence that follows from a shorter one.
  GateList fronts, backs;
  for (const Instr32 f : ends.fronts) {
    const Instr32 r = f.relabel(front_inv);
    if (k.has_front(r)) return {false, NO_NODE, cls};
    fronts.push_back(r);
  }
  for (const Instr32 b : ends.backs) {
    const Instr32 r = b.relabel(back_perm);
    if (k.has_back(r)) return {false, NO_NODE, cls};
    backs.push_back(r);
  }
  for (const Instr32 f : fronts) k.add_front(f);
  for (const Instr32 b : backs) k.add_back(b);
  const std::uint32_t node = existing != NO_NODE ? existing : arena_->push(parent, last);
  k.circuits.push_back(CircuitEntry{node, front_perm, back_perm});
  return {false, node, cls};
}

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
    const Permutation d_inv = d.inverse();
    instrs_of(e, buf);
    Circ::Instrs relabelled;
    relabelled.reserve(buf.size());
    for (const Instr32 i : buf) relabelled.push_back(i.relabel(d_inv));
    out.push_back(Circ::make(std::move(relabelled), f.compose(d)));
  }
  return out;
}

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
      if (k2 != key) abort_with("Inconsistent ECC detected during evaluator switch");
      cls.circuits.push_back(CircuitEntry{e.node, pairs.front().first, pairs.front().second});
    }
    const auto [it, fresh] = out.index_.try_emplace(key, static_cast<std::uint32_t>(out.classes_.size()));
    if (fresh) {
      out.classes_.emplace_back(std::move(cls));
    } else {
      CircuitECC& previous = out.classes_[it->second];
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

void RawECCs::release_index() { decltype(index_)().swap(index_); }

void RawECCs::clear() {
  release_index();
  classes_.clear();
  arena_ = std::make_shared<NodeArena>();
}

std::size_t RawECCs::memory_bytes() const {
  std::size_t bytes = arena_->size() * sizeof(CircuitNode) + classes_.size() * sizeof(CircuitECC);
  bytes += index_.capacity() * (sizeof(std::pair<std::uint64_t, std::uint32_t>) + 1);
  for (std::size_t i = 0; i < classes_.size(); ++i) {
    const CircuitECC& c = classes_[i];
    bytes += c.gates_heap_bytes();
    if (c.circuits.size() > 1) bytes += c.circuits.capacity() * sizeof(CircuitEntry);
  }
  return bytes;
}

// ---- pair order ----------------------------------------------------------------

void PairOrderer::order(std::span<const Instr32> c, PermPair anchor, std::span<PermPair> pairs) {
  const std::size_t m = pairs.size();
  if (m < 2) return;
  const auto [t0, b0] = anchor;
  const unsigned n = t0.checked_len();
  // The circuit's qubits in order of first use. Two renderings first differ
  // where the first of these qubits that they label differently appears, so
  // the labels of these qubits, in this order, order the instructions.
  std::uint8_t used[8];
  unsigned nused = 0, seen = 0;
  for (const Instr32 i : c) {
    const unsigned q0 = i.q0(), q1 = i.q1();
    if (q0 < n && !((seen >> q0) & 1u)) {
      seen |= 1u << q0;
      used[nused++] = static_cast<std::uint8_t>(q0);
    }
    if (q1 < n && !((seen >> q1) & 1u)) {
      seen |= 1u << q1;
      used[nused++] = static_cast<std::uint8_t>(q1);
    }
    if (nused == n) break;
  }
  std::uint8_t anchor_front[8];
  for (unsigned i = 0; i < n; ++i) anchor_front[i] = t0[i];
  keys_.resize(m);
  bool in_order = true, ties = false;
  for (std::size_t p = 0; p < m; ++p) {
    const auto [t, b] = pairs[p];
    if (t.len() != n || b.len() != n) abort_with("assertion failed: self.len() == other.len()");
    // Qubit t[i] of the circuit plays canonical front qubit i, which the
    // anchor's circuit calls t0[i].
    std::uint8_t label[8];
    for (unsigned i = 0; i < n; ++i) label[t[i]] = anchor_front[i];
    std::uint64_t key = 0;
    for (unsigned u = 0; u < nused; ++u) key = (key << 3) | label[used[u]];
    keys_[p] = key << 32;
    if (p > 0) {
      in_order &= keys_[p] >= keys_[p - 1];
      ties |= keys_[p] == keys_[p - 1];
    }
  }
  if (!in_order) {
    sort_by_keys(pairs);
    ties = false;
    for (std::size_t p = 1; p < m; ++p) ties |= keys_[p] == keys_[p - 1];
  }
  if (!ties) return;
  // Renderings with equal instructions go by their permutations (the low
  // half of the key). Those are b0^-1 o (b o t) o t0^-1: pairs with equal
  // b o t (the usual case: placements that differ only on qubits the circuit
  // leaves alone) render alike and keep their order.
  Permutation t0_inv, b0_inv;
  bool have_inverses = false;
  for (std::size_t i = 0; i + 1 < m;) {
    std::size_t e = i + 1;
    while (e < m && keys_[e] == keys_[i]) ++e;
    if (e - i > 1) {
      auto back_after_front = [&](std::size_t p) { return Permutation::compose_n(pairs[p].second, pairs[p].first, n); };
      const Permutation bt = back_after_front(i);
      bool alike = true;
      for (std::size_t p = i + 1; p < e && alike; ++p) alike = back_after_front(p) == bt;
      if (!alike) {
        if (!have_inverses) {
          if (b0.len() != n) abort_with("assertion failed: self.len() == other.len()");
          t0_inv = Permutation::inverse_n(t0, n);
          b0_inv = Permutation::inverse_n(b0, n);
          have_inverses = true;
        }
        for (std::size_t p = i; p < e; ++p) {
          const Permutation rendered = Permutation::compose_n(back_after_front(p), t0_inv, n);
          keys_[p] |= Permutation::compose_n(b0_inv, rendered, n).raw();
        }
        sort_by_keys(pairs.subspan(i, e - i), i);
      }
    }
    i = e;
  }
}

void PairOrderer::sort_by_keys(std::span<PermPair> pairs, std::size_t offset) {
  // Stable insertion sort: a handful of pairs, often in order already.
  std::uint64_t* keys = keys_.data() + offset;
  for (std::size_t i = 1; i < pairs.size(); ++i) {
    const std::uint64_t key = keys[i];
    if (key >= keys[i - 1]) continue;
    const PermPair pair = pairs[i];
    std::size_t j = i;
    for (; j > 0 && key < keys[j - 1]; --j) {
      keys[j] = keys[j - 1];
      pairs[j] = pairs[j - 1];
    }
    keys[j] = key;
    pairs[j] = pair;
  }
}

// ---- searches ----------------------------------------------------------------

namespace {

constexpr std::uint64_t kProgressPeriod = 400;

// Puts the pairs of circuit + last into the orderer's order before they are
// offered to key's class (cls, or NO_CLASS when not known to exist). The
// anchor is the class's first entry, or the circuit's own first pair when it
// creates the class. Returns the class index as now known.
std::uint32_t order_pairs(PairOrderer& orderer, const RawECCs& raw, std::uint64_t key, std::uint32_t cls,
                          std::vector<Instr32>& circuit, Instr32 last, std::span<PermPair> pairs) {
  // A class created by an earlier circuit of the same node is not in cls.
  if (cls == NO_CLASS) cls = raw.class_index(key);
  PermPair anchor = pairs.front();
  if (cls != NO_CLASS) {
    const CircuitEntry& e = raw.class_at(cls).circuits.front();
    anchor = {e.front_perm, e.back_perm};
  }
  circuit.push_back(last);
  orderer.order(circuit, anchor, pairs);
  circuit.pop_back();
  return cls;
}

void progress_line(const SearchCounters& n, std::span<const Instr32> circuit, std::size_t queued,
                   std::size_t classes) {
  std::string s = "#";
  s.append(std::to_string(n.explored)).append(" Exploring ");
  append_texts(s, circuit, " ");
  s.append(" (").append(std::to_string(queued)).append(" queued, ");
  s.append(std::to_string(classes)).append(" ECCs, ");
  s.append(std::to_string(n.circs)).append(" circs, ");
  s.append(std::to_string(n.circs_perm)).append(" circs perm)");
  stdout_sink().write_line(s);
}

// Queue nodes are taken in batches. The extensions of a batch are evaluated on
// the pool, a fixed group of nodes per task, each group into its own slots;
// then the calling thread inserts them in exactly the order of the sequential
// search, so the map, its counters and the progress lines do not depend on
// the number of threads. The map is only read while the pool works.
constexpr std::size_t kGroupNodes = 16;
constexpr std::size_t kBatchGroups = 128;
// Extensions ahead of the insert whose memory is asked for.
constexpr std::size_t kSlotsAhead = 10, kEntriesAhead = 5;

// What a task computes for its group of nodes. Buffers are kept from batch to
// batch, so a search allocates only while they grow.
template <class Scratch>
struct Group {
  std::vector<std::uint64_t> keys;        // per extension
  std::vector<std::uint32_t> classes;     // per extension: its class when it existed before the batch
  std::vector<std::uint32_t> pairs_end;   // per extension: end of its pairs in `pairs`
  std::vector<PermPair> pairs;
  CircuitEnds ends[kGroupNodes];          // of each node's circuit
  std::uint32_t length[kGroupNodes];      // of each node's circuit
  std::exception_ptr error[kGroupNodes];  // evaluating this node failed
  double cpu = 0;                         // thread CPU seconds of the last batch, when timed
  std::vector<Instr32> circuit;
  PermPairs scratch_pairs;
  Scratch scratch;
};

// The skeleton shared by both searches. key_of(circuit, pairs, scratch)
// returns the key of the circuit and fills the (front, back) pairs to insert
// it under; it runs on pool threads, with one scratch per group. With an
// orderer, the pairs of each circuit are offered in its order.
template <class Scratch, class KeyOf>
SearchResult run_search(const Evaluator& evaluator, std::span<const Instr32> instrs, std::uint64_t max_size,
                        SearchTimes* times, PairOrderer* orderer, KeyOf&& key_of) {
  SearchResult res{RawECCs(evaluator), {}};
  RawECCs& raw = res.map;
  SearchCounters& n = res.counters;
  const std::size_t m = instrs.size();
  // Queue nodes are exactly the class-creating circuits, in creation order.
  std::deque<std::uint32_t> queue{NO_NODE};
  std::vector<std::uint32_t> batch;
  std::vector<Group<Scratch>> groups(kBatchGroups);
  std::vector<Instr32> shown, circuit;
  CircuitEnds extended;

  auto evaluate_group = [&](Group<Scratch>& g, std::size_t first, std::size_t count) {
    const double start = times != nullptr ? thread_cpu_seconds() : 0;
    g.keys.resize(count * m);
    g.classes.resize(count * m);
    g.pairs_end.resize(count * m);
    g.pairs.clear();
    for (std::size_t b = 0; b < count; ++b) {
      g.error[b] = nullptr;
      try {
        raw.arena().instrs_of(batch[first + b], g.circuit);
        g.ends[b] = CircuitEnds::of(g.circuit);
        g.length[b] = static_cast<std::uint32_t>(g.circuit.size());
        // Each memory level is asked one evaluation before it is needed: the
        // index slot of extension j, then the class it names at j + 1.
        for (std::size_t j = 0; j < m; ++j) {
          const std::size_t e = b * m + j;
          g.circuit.push_back(instrs[j]);
          g.keys[e] = key_of(std::span<const Instr32>(g.circuit), g.scratch_pairs, g.scratch);
          g.circuit.pop_back();
          raw.prefetch(g.keys[e]);
          g.pairs.insert(g.pairs.end(), g.scratch_pairs.begin(), g.scratch_pairs.end());
          g.pairs_end[e] = static_cast<std::uint32_t>(g.pairs.size());
          if (j >= 1) g.classes[e - 1] = raw.class_index(g.keys[e - 1]);
        }
        if (m >= 1) g.classes[b * m + m - 1] = raw.class_index(g.keys[b * m + m - 1]);
      } catch (...) {
        g.error[b] = std::current_exception();
      }
    }
    if (times != nullptr) g.cpu = thread_cpu_seconds() - start;
  };

  while (!queue.empty()) {
    const std::size_t take = std::min(queue.size(), kGroupNodes * kBatchGroups);
    batch.assign(queue.begin(), queue.begin() + static_cast<std::ptrdiff_t>(take));
    queue.erase(queue.begin(), queue.begin() + static_cast<std::ptrdiff_t>(take));
    const std::size_t ngroups = (take + kGroupNodes - 1) / kGroupNodes;
    // A batch of one group runs here. The first batch is the empty circuit
    // alone: its extensions are the single instructions, so any adjoint gate
    // the evaluations register is registered on this thread, in order.
    if (ngroups == 1) evaluate_group(groups[0], 0, take);
    else tbb::parallel_for(tbb::blocked_range<std::size_t>(0, ngroups, 1), [&](const tbb::blocked_range<std::size_t>& r) {
      for (std::size_t gi = r.begin(); gi != r.end(); ++gi) {
        const std::size_t first = gi * kGroupNodes;
        evaluate_group(groups[gi], first, std::min(kGroupNodes, take - first));
      }
    });
    const double insert_start = times != nullptr ? thread_cpu_seconds() : 0;
    if (times != nullptr) {
      for (std::size_t gi = 0; gi < ngroups; ++gi) times->evaluate += groups[gi].cpu;
    }

    for (std::size_t bi = 0; bi < take; ++bi) {
      const std::uint32_t taken = batch[bi];
      Group<Scratch>& g = groups[bi / kGroupNodes];
      const std::size_t b = bi % kGroupNodes;
      poll_interrupt();
      if (n.explored % kProgressPeriod == 0) {
        raw.arena().instrs_of(taken, shown);
        progress_line(n, shown, queue.size() + (take - bi - 1), raw.num_classes());
      }
      if (g.error[b]) std::rethrow_exception(g.error[b]);
      const std::size_t length = std::size_t{g.length[b]} + 1;
      std::size_t p = b == 0 ? 0 : g.pairs_end[b * m - 1];
      bool have_circuit = false;  // the node's circuit in `circuit`, read when ordering needs it
      for (std::size_t j = 0; j < m; ++j) {
        const std::size_t e = b * m + j;
        // What later extensions of the batch touch starts loading now: the
        // index slot of a new key or the class of a known one, then (when that
        // class is in cache) its entry list.
        if (const std::size_t x = bi * m + j + kSlotsAhead; x < take * m) {
          const Group<Scratch>& h = groups[x / (kGroupNodes * m)];
          const std::size_t k = x % (kGroupNodes * m);
          if (h.classes[k] == NO_CLASS) raw.prefetch(h.keys[k]);
          else raw.prefetch_class(h.classes[k]);
        }
        if (const std::size_t x = bi * m + j + kEntriesAhead; x < take * m) {
          const Group<Scratch>& h = groups[x / (kGroupNodes * m)];
          if (const std::uint32_t c = h.classes[x % (kGroupNodes * m)]; c != NO_CLASS) raw.prefetch_entries(c);
        }
        extended.extend(g.ends[b], instrs[j]);
        std::uint32_t node = NO_NODE;
        // A class found before the batch's inserts still holds the key; one
        // created meanwhile is found again by the insert itself.
        std::uint32_t cls = g.classes[e];
        if (orderer != nullptr && g.pairs_end[e] - p > 1) {
          if (!have_circuit) raw.arena().instrs_of(taken, circuit);
          have_circuit = true;
          const std::span<PermPair> pairs(g.pairs.data() + p, g.pairs_end[e] - p);
          cls = order_pairs(*orderer, raw, g.keys[e], cls, circuit, instrs[j], pairs);
        }
        for (; p < g.pairs_end[e]; ++p) {
          const auto& [front, back] = g.pairs[p];
          const RawECCs::Inserted r = raw.insert(g.keys[e], cls, front, back, taken, instrs[j], length, extended, node);
          if (r.node != NO_NODE) node = r.node;
          cls = r.cls;
          if (r.created && length < max_size) queue.push_back(r.node);
          ++n.circs_perm;
        }
        ++n.circs;
      }
      ++n.explored;
    }
    if (times != nullptr) times->insert += thread_cpu_seconds() - insert_start;
  }
  return res;
}

struct NoScratch {};

}  // namespace

SearchResult search_naive(const Evaluator& evaluator, std::span<const Instr32> instrs, std::uint64_t max_size) {
  const Permutation id = Permutation::identity(evaluator.nqubits());
  SearchResult r = run_search<StateVec>(evaluator, instrs, max_size, nullptr, nullptr,
                              [&](std::span<const Instr32> c, PermPairs& pairs, StateVec& state) {
                                state = evaluator.reference_state();  // reuses the buffers after the first copy
                                for (const Instr32 i : c) state.apply_instr(i);
                                state.normalize_arg();
                                pairs.resize(1);
                                pairs[0] = {id, id};
                                return state.hash_value();
                              });
  r.map.set_naive_keyed();
  return r;
}

SearchResult search(const Evaluator& evaluator, std::span<const Instr32> instrs, std::uint64_t max_size,
                    SearchTimes* times, PairOrder order) {
  PairOrderer orderer;
  return run_search<NoScratch>(evaluator, instrs, max_size, times,
                               order == PairOrder::rendered && evaluator.nqubits() >= 4 ? &orderer : nullptr,
                               [&](std::span<const Instr32> c, PermPairs& pairs, NoScratch&) {
                                 return evaluator.key_and_pairs(c, pairs);
                               });
}

std::vector<Instr32> instructions_from_gates(std::span<const Gate16> gates, unsigned nqubits) {
  std::vector<Gate16> ids(gates.begin(), gates.end());
  for (const Gate16 g : gates) {
    const Gate16 a = gate_adjoint(g);
    if (std::find(ids.begin(), ids.end(), a) == ids.end()) ids.push_back(a);
  }
  std::vector<unsigned> arity(ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) arity[i] = gate_arity(ids[i]);
  std::vector<std::size_t> order(ids.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return std::pair(arity[a], ids[a]) < std::pair(arity[b], ids[b]);
  });

  std::vector<Instr32> out;
  for (const std::size_t k : order) {
    const Gate16 g = ids[k];
    if (arity[k] == 1) {
      for (unsigned q = 0; q < nqubits; ++q) out.emplace_back(g, static_cast<std::uint8_t>(q), EMPTY_QUBIT);
    } else if (arity[k] == 2) {
      for (unsigned a = 0; a < nqubits; ++a) {
        for (unsigned b = 0; b < nqubits; ++b) {
          if (b != a) out.emplace_back(g, static_cast<std::uint8_t>(a), static_cast<std::uint8_t>(b));
        }
      }
    } else {
      abort_with("Only 1 and 2 qubit instructions are supported");
    }
  }
  std::stable_sort(out.begin(), out.end(),
                   [](Instr32 a, Instr32 b) { return a.largest_qubit() < b.largest_qubit(); });
  return out;
}

SearchResult generate_naive(const Evaluator& evaluator, std::span<const Gate16> gates, std::uint64_t max_size) {
  const std::vector<Instr32> instrs = instructions_from_gates(gates, evaluator.nqubits());
  return search_naive(evaluator, instrs, max_size);
}

SearchResult generate(const Evaluator& evaluator, std::span<const Gate16> gates, std::uint64_t max_size) {
  const std::vector<Instr32> instrs = instructions_from_gates(gates, evaluator.nqubits());
  return search(evaluator, instrs, max_size);
}

}  // namespace vk

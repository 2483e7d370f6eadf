#include "opt/optimizer.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <map>
#include <memory>
#include <numeric>
#include <optional>
#include <string>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "core/abort.h"
#include "core/hooks.h"
#include "core/siphash13.h"

namespace vk {

void WideCirc::validate() const {
  if (nqubits > 254) abort_with("circuits have at most 254 qubits, not " + std::to_string(nqubits));
  for (std::size_t i = 0; i < instrs.size(); ++i) {
    const Instr32 x = instrs[i];
    const unsigned k = x.nqubits();
    if (k != gate_arity(x.gate()))
      abort_with("instruction " + std::to_string(i) + ": the gate takes " + std::to_string(gate_arity(x.gate())) +
                 " qubits");
    if ((k >= 1 && x.q0() >= nqubits) || (k == 2 && x.q1() >= nqubits))
      abort_with("instruction " + std::to_string(i) + ": qubit out of range: the length is " + std::to_string(nqubits));
    if (k == 2 && x.q0() == x.q1()) abort_with("instruction " + std::to_string(i) + ": repeated qubit");
  }
  if (!out_perm.empty()) {
    if (out_perm.size() != nqubits) abort_with("the output permutation must have one entry per qubit");
    std::vector<bool> seen(nqubits);
    for (const std::uint8_t v : out_perm) {
      if (v >= nqubits || seen[v]) abort_with("the output permutation is not a permutation of the qubits");
      seen[v] = true;
    }
  }
}

double circuit_cost(const WideCirc& c, const OptOptions& o);

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::int32_t kNone = -1;
constexpr unsigned kMaxK = 16;
// The frontier holds at most kFrontierInstrs / (instructions of the circuit)
// entries, and at least kMinFrontier.
constexpr std::size_t kFrontierInstrs = std::size_t{1} << 26;
constexpr std::size_t kMinFrontier = 4096;
// A circuit reached by a rewrite is scanned for patterns that start this many
// positions before the replacement up to this many after it.
constexpr std::uint32_t kFocusBefore = 24;
constexpr std::uint32_t kFocusAfter = 8;
// Neighbourhood entries taken at once (built and scanned on the pool).
constexpr std::size_t kBatch = 32;
// The default patience: expansions without a better circuit before the search
// ends, per instruction of the circuit after the descent, at least kMinPatience.
constexpr std::uint64_t kPatiencePerInstr = 100;
constexpr std::uint64_t kMinPatience = 20000;

struct Node {
  Instr32 x;
  std::uint32_t id;
};

double gate_weight(const OptOptions& o, Gate16 g) { return g < o.weights.size() ? o.weights[g] : 1.0; }

unsigned swap_count(const std::vector<std::uint8_t>& p) {
  const unsigned n = static_cast<unsigned>(p.size());
  std::vector<bool> seen(n);
  unsigned cycles = 0;
  for (unsigned i = 0; i < n; ++i) {
    if (seen[i]) continue;
    ++cycles;
    for (unsigned j = i; !seen[j]; j = p[j]) seen[j] = true;
  }
  return n - cycles;
}

struct State {
  unsigned nqubits = 0;
  std::vector<Node> nodes;
  std::vector<std::uint8_t> out;  // always full length
  double cost = 0;
  std::uint64_t rewrites = 0;
  std::uint32_t next_id = 0;
  // Positions of the last rewrite's replacement ([lo, hi), empty when it
  // removed everything), or the whole circuit for a circuit to scan in full.
  std::uint32_t focus_lo = 0, focus_hi = UINT32_MAX;
  // dependency graph: per position and slot, the neighbour on that wire
  std::vector<std::array<std::int32_t, 2>> pred, succ;

  // Frees the graph of a circuit kept for later (build_graph makes it again).
  void drop_graph() {
    std::vector<std::array<std::int32_t, 2>>().swap(pred);
    std::vector<std::array<std::int32_t, 2>>().swap(succ);
  }

  void build_graph() {
    const std::size_t n = nodes.size();
    pred.assign(n, {kNone, kNone});
    succ.assign(n, {kNone, kNone});
    std::vector<std::int32_t> last(nqubits, kNone);
    std::vector<std::uint8_t> last_slot(nqubits, 0);
    for (std::size_t i = 0; i < n; ++i) {
      const Instr32 x = nodes[i].x;
      const std::uint8_t q[2] = {x.q0(), x.q1()};
      for (unsigned s = 0; s < x.nqubits(); ++s) {
        const std::int32_t l = last[q[s]];
        pred[i][s] = l;
        if (l != kNone) succ[l][last_slot[q[s]]] = static_cast<std::int32_t>(i);
        last[q[s]] = static_cast<std::int32_t>(i);
        last_slot[q[s]] = static_cast<std::uint8_t>(s);
      }
    }
  }
};

struct Candidate {
  std::array<std::uint32_t, kMaxK> pos;  // sorted positions of the pattern
  std::uint8_t k = 0;
  std::array<std::uint8_t, 8> phi;  // member's compact wire -> real qubit
  std::uint32_t member = 0;
  std::uint32_t repl = 0;  // index within the member's replacements
  double delta = 0;
};

// The exclusive neighbourhood of a set of at most kMaxK instructions, each
// with at most four neighbours: copied at every level of the enumeration, so
// kept off the heap.
struct Neighbourhood {
  std::array<std::uint32_t, 4 * kMaxK> v;
  std::uint32_t n = 0;
  bool empty() const { return n == 0; }
  std::uint32_t pop() { return v[--n]; }
  void push(std::uint32_t x) { v[n++] = x; }
  bool contains(std::uint32_t x) const { return std::find(v.begin(), v.begin() + n, x) != v.begin() + n; }
};

// Per-thread scratch for the enumeration of one seed.
struct Scratch {
  std::vector<std::uint32_t> set;
  std::vector<std::uint8_t> qubits;
  std::vector<Instr32> pattern;
  std::vector<std::uint8_t> mark;  // per position: 1 in set, 2 tainted
  std::vector<std::uint32_t> touched;
};

class Matcher {
 public:
  Matcher(const RewriteRules& t, const OptOptions& o) : t_(t), o_(o) {}

  // Every candidate of seed v whose cost change is at most threshold.
  void seed_candidates(const State& st, std::uint32_t v, double threshold, Scratch& sc,
                       std::vector<Candidate>& out) const {
    sc.set.assign(1, v);
    sc.qubits.clear();
    add_qubits(st.nodes[v].x, sc.qubits);
    if (sc.mark.size() < st.nodes.size()) sc.mark.assign(st.nodes.size(), 0);
    Neighbourhood ext;
    neighbours_after(st, v, v, sc, ext);
    visit(st, v, threshold, sc, out);
    extend(st, v, ext, threshold, sc, out);
  }

  double swap_delta(const State& st, const Candidate& c, const RuleReplacement& r) const {
    if (!o_.fixed_output || r.exact) return 0;
    std::vector<std::uint8_t> o2 = st.out;
    const unsigned na = t_.member(c.member).nq;
    for (unsigned w = 0; w < na; ++w) o2[c.phi[w]] = st.out[c.phi[r.move[w]]];
    return o_.swap_weight * (static_cast<double>(swap_count(o2)) - static_cast<double>(swap_count(st.out)));
  }

  // Whether the instructions at the sorted positions form a convex block: no
  // path between two of them through an instruction outside. Expects
  // sc.mark zero over the circuit, and leaves it so.
  bool convex(const State& st, std::span<const std::uint32_t> sorted, Scratch& sc) const {
    for (const std::uint32_t p : sorted) sc.mark[p] = 1;
    sc.touched.clear();
    bool ok = true;
    const std::uint32_t lo = sorted.front(), hi = sorted.back();
    for (std::uint32_t j = lo + 1; j <= hi && ok; ++j) {
      const bool in = sc.mark[j] == 1;
      bool from_set_or_taint = false;
      const Instr32 x = st.nodes[j].x;
      for (unsigned s = 0; s < x.nqubits(); ++s) {
        const std::int32_t p = st.pred[j][s];
        if (p == kNone || static_cast<std::uint32_t>(p) < lo) continue;
        if (in ? sc.mark[p] == 2 : sc.mark[p] != 0) from_set_or_taint = true;
      }
      if (in) {
        if (from_set_or_taint) ok = false;
      } else if (from_set_or_taint) {
        sc.mark[j] = 2;
        sc.touched.push_back(j);
      }
    }
    for (const std::uint32_t p : sorted) sc.mark[p] = 0;
    for (const std::uint32_t p : sc.touched) sc.mark[p] = 0;
    return ok;
  }

 private:
  static void add_qubits(Instr32 x, std::vector<std::uint8_t>& qs) {
    const std::uint8_t q[2] = {x.q0(), x.q1()};
    for (unsigned s = 0; s < x.nqubits(); ++s)
      if (std::find(qs.begin(), qs.end(), q[s]) == qs.end()) qs.push_back(q[s]);
  }

  bool in_set(const Scratch& sc, std::uint32_t u) const {
    return std::find(sc.set.begin(), sc.set.end(), u) != sc.set.end();
  }

  // Neighbours of w after the seed, not in the set and not adjacent to it
  // (the exclusive neighbourhood of the ESU enumeration).
  void neighbours_after(const State& st, std::uint32_t w, std::uint32_t v, const Scratch& sc,
                        Neighbourhood& ext) const {
    auto consider = [&](std::int32_t u) {
      if (u == kNone || static_cast<std::uint32_t>(u) <= v) return;
      const auto uu = static_cast<std::uint32_t>(u);
      if (in_set(sc, uu)) return;
      if (ext.contains(uu)) return;
      // adjacent to the set other than through w?
      for (const std::uint32_t s : sc.set) {
        if (s == w) continue;
        for (unsigned k = 0; k < 2; ++k)
          if (st.pred[s][k] == u || st.succ[s][k] == u) return;
      }
      ext.push(uu);
    };
    for (unsigned k = 0; k < 2; ++k) {
      consider(st.pred[w][k]);
      consider(st.succ[w][k]);
    }
  }

  void extend(const State& st, std::uint32_t v, Neighbourhood ext, double threshold, Scratch& sc,
              std::vector<Candidate>& out) const {
    if (sc.set.size() >= t_.max_size()) return;
    while (!ext.empty()) {
      const std::uint32_t w = ext.pop();
      const std::size_t nq_before = sc.qubits.size();
      add_qubits(st.nodes[w].x, sc.qubits);
      if (sc.qubits.size() <= t_.max_qubits()) {
        Neighbourhood ext2 = ext;
        sc.set.push_back(w);
        neighbours_after(st, w, v, sc, ext2);
        visit(st, v, threshold, sc, out);
        extend(st, v, ext2, threshold, sc, out);
        sc.set.pop_back();
      }
      sc.qubits.resize(nq_before);
    }
  }

  void visit(const State& st, std::uint32_t /*v*/, double threshold, Scratch& sc, std::vector<Candidate>& out) const {
    const std::size_t k = sc.set.size();
    std::array<std::uint32_t, kMaxK> sorted{};
    std::copy(sc.set.begin(), sc.set.end(), sorted.begin());
    std::sort(sorted.begin(), sorted.begin() + k);
    if (!convex(st, std::span<const std::uint32_t>(sorted.data(), k), sc)) return;
    // compact relabelling in order of first use
    std::array<std::uint8_t, 8> rho{};
    unsigned nq = 0;
    sc.pattern.clear();
    double pat_cost = 0;
    for (std::size_t i = 0; i < k; ++i) {
      const Instr32 x = st.nodes[sorted[i]].x;
      pat_cost += gate_weight(o_, x.gate());
      std::uint8_t q[2] = {x.q0(), x.q1()};
      for (unsigned s = 0; s < x.nqubits(); ++s) {
        unsigned c = 0;
        while (c < nq && rho[c] != q[s]) ++c;
        if (c == nq) rho[nq++] = q[s];
        q[s] = static_cast<std::uint8_t>(c);
      }
      sc.pattern.push_back(Instr32(x.gate(), q[0], q[1]));
    }
    std::array<Gate16, kMaxK> gs{};
    for (std::size_t i = 0; i < k; ++i) gs[i] = sc.pattern[i].gate();
    std::sort(gs.begin(), gs.begin() + k);
    if (!t_.has_shape(RewriteRules::shape_hash(std::span<const Gate16>(gs.data(), k), nq))) return;
    auto [key, tau] = canonical_key(sc.pattern, nq);
    const std::span<const std::uint32_t> ms = t_.lookup(RewriteRules::key_hash(key));
    if (ms.empty()) return;
    std::array<std::uint8_t, 8> tau_inv{};
    for (unsigned x = 0; x < nq; ++x) tau_inv[tau[x]] = static_cast<std::uint8_t>(x);
    for (const std::uint32_t m : ms) {
      if (t_.key(m) != key) continue;
      const RuleMember& mem = t_.member(m);
      if (mem.nq != nq) continue;
      Candidate c;
      c.k = static_cast<std::uint8_t>(k);
      c.pos = sorted;
      c.member = m;
      for (unsigned w = 0; w < nq; ++w) c.phi[w] = rho[tau_inv[mem.sigma[w]]];
      const auto reps = t_.replacements(m);
      for (std::uint32_t r = 0; r < reps.size(); ++r) {
        double rc = 0;
        for (const Instr32 x : reps[r].instrs) rc += gate_weight(o_, x.gate());
        c.repl = r;
        c.delta = rc - pat_cost;
        if (c.delta > threshold) continue;
        if (!reps[r].exact && o_.fixed_output) {
          c.delta += swap_delta(st, c, reps[r]);
          if (c.delta > threshold) continue;
        }
        out.push_back(c);
      }
    }
  }

  const RewriteRules& t_;
  const OptOptions& o_;
};

// Applies candidate c (valid for st's current graph).
void apply(State& st, const RewriteRules& t, const Candidate& c) {
  const std::size_t n = st.nodes.size();
  const RuleReplacement& r = t.replacements(c.member)[c.repl];
  const unsigned na = t.member(c.member).nq;
  std::vector<std::uint8_t> role(n, 0);  // 1 pattern, 2 ancestor
  for (unsigned i = 0; i < c.k; ++i) role[c.pos[i]] = 1;
  const std::uint32_t hi = c.pos[c.k - 1];
  for (std::int64_t j = hi; j >= 0; --j) {
    if (role[j] == 1) continue;
    for (unsigned s = 0; s < 2; ++s) {
      const std::int32_t u = st.succ[j][s];
      if (u != kNone && role[u] != 0) role[j] = 2;
    }
  }
  // relabelling of everything after: real qubit phi[move[w]] becomes phi[w]
  std::vector<std::uint8_t> relabel(st.nqubits);
  std::iota(relabel.begin(), relabel.end(), 0);
  bool moved = false;
  for (unsigned w = 0; w < na; ++w) {
    relabel[c.phi[r.move[w]]] = c.phi[w];
    if (r.move[w] != w) moved = true;
  }
  std::vector<Node> out;
  out.reserve(n - c.k + r.instrs.size());
  for (std::size_t j = 0; j < n; ++j)
    if (role[j] == 2) out.push_back(st.nodes[j]);
  st.focus_lo = static_cast<std::uint32_t>(out.size());
  for (const Instr32 x : r.instrs) {
    std::uint8_t q0 = x.q0(), q1 = x.q1();
    if (q0 != EMPTY_QUBIT) q0 = c.phi[q0];
    if (q1 != EMPTY_QUBIT) q1 = c.phi[q1];
    out.push_back({Instr32(x.gate(), q0, q1), st.next_id++});
  }
  st.focus_hi = static_cast<std::uint32_t>(out.size());
  for (std::size_t j = 0; j < n; ++j) {
    if (role[j] != 0) continue;
    Node nd = st.nodes[j];
    if (moved) {
      const Instr32 x = nd.x;
      std::uint8_t q0 = x.q0(), q1 = x.q1();
      if (q0 != EMPTY_QUBIT) q0 = relabel[q0];
      if (q1 != EMPTY_QUBIT) q1 = relabel[q1];
      const Instr32 y(x.gate(), q0, q1);
      if (y.raw() != x.raw()) nd = {y, st.next_id++};
    }
    out.push_back(nd);
  }
  if (moved) {
    std::vector<std::uint8_t> o2 = st.out;
    for (unsigned w = 0; w < na; ++w) o2[c.phi[w]] = st.out[c.phi[r.move[w]]];
    st.out = std::move(o2);
  }
  st.nodes = std::move(out);
  st.cost += c.delta;
  ++st.rewrites;
  st.build_graph();
}

class Search {
 public:
  Search(const RewriteRules& t, const OptOptions& o) : t_(t), o_(o), m_(t, o) {}

  // Every candidate at most threshold whose first instruction is at a
  // position in [lo, hi), in seed order.
  std::vector<Candidate> scan(const State& st, double threshold, std::size_t lo = 0, std::size_t hi = SIZE_MAX) {
    const std::size_t n = st.nodes.size();
    hi = std::min(hi, n);
    lo = std::min(lo, hi);
    std::vector<std::vector<Candidate>> per(hi - lo);
    constexpr std::size_t kChunk = 64;
    const std::size_t nchunks = (hi - lo + kChunk - 1) / kChunk;
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, nchunks, 1), [&](const tbb::blocked_range<std::size_t>& rg) {
      // Fresh scratch per range: an interruption may leave marks behind.
      Scratch sc;
      sc.mark.assign(n, 0);
      for (std::size_t ch = rg.begin(); ch != rg.end(); ++ch)
        for (std::size_t v = lo + ch * kChunk; v < std::min(hi, lo + (ch + 1) * kChunk); ++v)
          m_.seed_candidates(st, static_cast<std::uint32_t>(v), threshold, sc, per[v - lo]);
    });
    std::vector<Candidate> all;
    for (auto& p : per) all.insert(all.end(), p.begin(), p.end());
    poll_interrupt();
    return all;
  }

  // scan on the calling thread alone.
  std::vector<Candidate> scan_serial(const State& st, double threshold, std::size_t lo, std::size_t hi) const {
    const std::size_t n = st.nodes.size();
    hi = std::min(hi, n);
    lo = std::min(lo, hi);
    Scratch sc;
    sc.mark.assign(n, 0);
    std::vector<Candidate> out;
    for (std::size_t v = lo; v < hi; ++v) m_.seed_candidates(st, static_cast<std::uint32_t>(v), threshold, sc, out);
    return out;
  }

  // Applies improving candidates until none is left, one round (a scan and
  // the non-overlapping improvements it found) per step; stops early, between
  // rounds, when stop() says so.
  template <typename Stop>
  void descend(State& st, std::uint64_t& steps, Stop&& stop) {
    while (!stop()) {
      std::vector<Candidate> cs = scan(st, -1e-9);
      if (cs.empty()) return;
      ++steps;
      std::stable_sort(cs.begin(), cs.end(), [](const Candidate& a, const Candidate& b) { return a.delta < b.delta; });
      // ids of each candidate's pattern, taken before anything changes
      std::vector<std::array<std::uint32_t, kMaxK>> ids(cs.size());
      for (std::size_t i = 0; i < cs.size(); ++i)
        for (unsigned j = 0; j < cs[i].k; ++j) ids[i][j] = st.nodes[cs[i].pos[j]].id;
      absl::flat_hash_map<std::uint32_t, std::uint32_t> where;
      bool first = true;
      Scratch sc;
      for (std::size_t i = 0; i < cs.size(); ++i) {
        Candidate c = cs[i];
        const RuleReplacement& r = t_.replacements(c.member)[c.repl];
        if (!first) {
          if (!r.exact) continue;  // its move would relabel the rest; next round
          where.clear();
          for (std::uint32_t p = 0; p < st.nodes.size(); ++p) where[st.nodes[p].id] = p;
          bool alive = true;
          for (unsigned j = 0; j < c.k && alive; ++j) {
            const auto it = where.find(ids[i][j]);
            if (it == where.end()) alive = false;
            else c.pos[j] = it->second;
          }
          if (!alive) continue;
          std::sort(c.pos.begin(), c.pos.begin() + c.k);
          sc.mark.assign(st.nodes.size(), 0);
          if (!is_convex(st, c, sc)) continue;
        }
        apply(st, t_, c);
        first = false;
      }
      poll_interrupt();
    }
  }

  bool is_convex(const State& st, const Candidate& c, Scratch& sc) const {
    return m_.convex(st, std::span<const std::uint32_t>(c.pos.data(), c.k), sc);
  }

 private:
  const RewriteRules& t_;
  const OptOptions& o_;
  Matcher m_;
};

// A hash of the circuit up to reorderings of instructions on disjoint wires:
// the instructions in the topological order that always takes, among those
// whose predecessors are all taken, the one on the lowest wire (two such
// instructions never share a wire, so the order is the same for every listing
// of one dependency graph), then the output permutation.
std::uint64_t circuit_hash(const State& st) {
  const std::size_t n = st.nodes.size();
  std::vector<std::uint8_t> waiting(n);
  std::vector<std::pair<std::uint8_t, std::uint32_t>> ready;  // (lowest wire, position), a min-heap
  const auto later = [](const auto& a, const auto& b) { return a > b; };
  for (std::size_t i = 0; i < n; ++i) {
    const Instr32 x = st.nodes[i].x;
    std::uint8_t w = 0, low = 255;
    for (unsigned s = 0; s < x.nqubits(); ++s) {
      if (st.pred[i][s] != kNone) ++w;
      low = std::min(low, s == 0 ? x.q0() : x.q1());
    }
    waiting[i] = w;
    if (w == 0) ready.push_back({low, static_cast<std::uint32_t>(i)});
  }
  std::make_heap(ready.begin(), ready.end(), later);
  SipHasher13 h;
  h.write_u64(n);
  while (!ready.empty()) {
    std::pop_heap(ready.begin(), ready.end(), later);
    const std::uint32_t i = ready.back().second;
    ready.pop_back();
    h.write_u32(st.nodes[i].x.raw());
    for (unsigned s = 0; s < 2; ++s) {
      const std::int32_t u = st.succ[i][s];
      if (u == kNone || --waiting[u] != 0) continue;
      const Instr32 y = st.nodes[u].x;
      const std::uint8_t low = y.nqubits() == 2 ? std::min(y.q0(), y.q1()) : y.q0();
      ready.push_back({low, static_cast<std::uint32_t>(u)});
      std::push_heap(ready.begin(), ready.end(), later);
    }
  }
  h.write(st.out.data(), st.out.size());
  return h.finish();
}

WideCirc to_wide(const State& st) {
  WideCirc w;
  w.nqubits = st.nqubits;
  for (const Node& n : st.nodes) w.instrs.push_back(n.x);
  bool ident = true;
  for (unsigned i = 0; i < st.nqubits; ++i)
    if (st.out[i] != i) ident = false;
  if (!ident) w.out_perm = st.out;
  return w;
}

std::uint64_t mix64(std::uint64_t x) {
  x ^= x >> 30;
  x *= 0xBF58476D1CE4E5B9ull;
  x ^= x >> 27;
  x *= 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

// The greedy descent, then (with a time budget) best-first search over
// circuits. A frontier entry is a rewrite of a circuit seen before, keyed by
// the cost it reaches, then by an order the seed mixes from the parent's hash
// and the rewrite's index, then by arrival. A step takes an entry: the
// rewritten circuit is built, skipped if its hash was seen, else scanned
// around the rewrite (its other matches were its parent's) for every rewrite
// that keeps the cost within max_increase of the best, and those become
// entries. A circuit better than the best is taken down by the descent and
// entered whole, to be scanned in full. Entries are taken kBatch at a time,
// built and scanned on the pool, then admitted in entry order, so no order
// depends on the threads. A round ends when the frontier is empty or
// `patience` steps in a row found nothing better; the search ends after a
// round without a gain. Bounds (steps, time) are checked between batches.
OptResult run(const RewriteRules& t, const WideCirc& c, const OptOptions& o) {
  const auto start = Clock::now();
  const bool timed = o.time_limit > 0;
  const auto deadline =
      start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(timed ? o.time_limit : 0.0));
  auto seconds = [&] { return std::chrono::duration<double>(Clock::now() - start).count(); };
  State st;
  st.nqubits = c.nqubits;
  for (const Instr32 x : c.instrs) st.nodes.push_back({x, st.next_id++});
  st.out = c.out_perm;
  if (st.out.empty()) {
    st.out.resize(c.nqubits);
    std::iota(st.out.begin(), st.out.end(), 0);
  }
  st.cost = circuit_cost(c, o);
  st.build_graph();
  OptResult res;
  res.cost_before = st.cost;
  State best = st;
  res.trace.push_back({0.0, best.cost});
  if (o.on_best) o.on_best(0.0, best.cost);
  auto improve = [&](const State& s) {
    if (s.cost < best.cost - 1e-9) {
      best = s;
      res.time_to_best = seconds();
      res.trace.push_back({res.time_to_best, best.cost});
      if (o.on_best) o.on_best(res.time_to_best, best.cost);
    }
  };
  // Between steps only: a step bound reached, or the time over.
  auto stop = [&] {
    if (o.max_steps != 0 && res.steps >= o.max_steps) {
      res.step_bound = true;
      return true;
    }
    if (timed && Clock::now() >= deadline) {
      res.time_cut = true;
      return true;
    }
    return false;
  };
  Search search(t, o);
  try {
    // Without a time budget: the greedy descent alone, to its fixpoint.
    search.descend(st, res.steps, stop);
    improve(st);
    if (timed && !res.time_cut && !res.step_bound) {
      // A frontier entry is a rewrite of a circuit seen before (or, with no
      // rewrite, a circuit to scan in full); the rewritten circuit is built
      // when the entry is taken.
      struct Entry {
        std::shared_ptr<const State> parent;
        Candidate cand;
        bool rewrite = false;
      };
      struct Key {
        double cost;
        std::uint64_t order, seq;
        bool operator<(const Key& b) const {
          if (cost != b.cost) return cost < b.cost;
          if (order != b.order) return order < b.order;
          return seq < b.seq;
        }
      };
      std::map<Key, Entry> frontier;
      absl::flat_hash_set<std::uint64_t> seen;
      std::uint64_t seq = 0;
      std::uint64_t salt = mix64(o.seed ^ 0x9E3779B97F4A7C15ull);
      const std::size_t cap = std::max(kMinFrontier, kFrontierInstrs / std::max<std::size_t>(1, st.nodes.size()));
      auto trim = [&] {
        while (frontier.size() > cap) frontier.erase(std::prev(frontier.end()));
      };
      auto push_whole = [&](State&& s) {
        s.focus_lo = 0;
        s.focus_hi = UINT32_MAX;
        s.drop_graph();
        const double cost = s.cost;
        frontier.emplace(Key{cost, 0, seq++}, Entry{std::make_shared<const State>(std::move(s)), {}, false});
        trim();
      };
      push_whole(State(st));
      std::uint64_t since_best = 0;
      const std::uint64_t patience =
          o.patience != 0 ? o.patience : std::max<std::uint64_t>(kMinPatience, kPatiencePerInstr * st.nodes.size());
      struct Taken {
        State s;
        std::uint64_t hash = 0;
        std::vector<Candidate> cands;
      };
      // Rounds: a round that ends on its own after finding a better circuit
      // is followed by another from the best, with the seen circuits
      // forgotten and another order among equal costs; a round without a
      // gain ends the search.
      double round_best = best.cost;
      for (;;) {
        while (!frontier.empty()) {
          if (since_best >= patience) break;
          if (stop()) break;
          // The next kBatch entries within reach, built and scanned on the pool.
          const double limit = best.cost + o.max_increase + 1e-9;
          std::vector<Entry> batch;
          while (!frontier.empty() && batch.size() < kBatch) {
            auto it = frontier.begin();
            if (it->first.cost <= limit) batch.push_back(std::move(it->second));
            frontier.erase(it);
          }
          std::vector<Taken> taken(batch.size());
          tbb::parallel_for(tbb::blocked_range<std::size_t>(0, batch.size(), 1),
                            [&](const tbb::blocked_range<std::size_t>& rg) {
                              for (std::size_t i = rg.begin(); i != rg.end(); ++i) {
                                Taken& tk = taken[i];
                                tk.s = *batch[i].parent;
                                tk.s.build_graph();
                                if (batch[i].rewrite) apply(tk.s, t, batch[i].cand);
                                tk.hash = circuit_hash(tk.s);
                                // A circuit reached by one rewrite is scanned around
                                // it only: the matches elsewhere were its parent's.
                                std::size_t lo = 0, hi = SIZE_MAX;
                                if (tk.s.focus_hi != UINT32_MAX) {
                                  lo = tk.s.focus_lo > kFocusBefore ? tk.s.focus_lo - kFocusBefore : 0;
                                  hi = std::size_t{tk.s.focus_hi} + kFocusAfter;
                                }
                                tk.cands = search.scan_serial(tk.s, limit - tk.s.cost, lo, hi);
                              }
                            });
          poll_interrupt();
          for (std::size_t b = 0; b < taken.size(); ++b) {
            Taken& tk = taken[b];
            // A circuit to scan in full may have been seen as it was reached.
            if (!seen.insert(tk.hash).second && batch[b].rewrite) continue;
            ++res.steps;
            ++since_best;
            if (tk.s.cost < best.cost - 1e-9) {
              search.descend(tk.s, res.steps, [] { return false; });
              improve(tk.s);
              since_best = 0;
              push_whole(std::move(tk.s));
              continue;
            }
            tk.s.drop_graph();
            const auto parent = std::make_shared<const State>(std::move(tk.s));
            for (std::size_t i = 0; i < tk.cands.size(); ++i) {
              const double cost = parent->cost + tk.cands[i].delta;
              if (cost > best.cost + o.max_increase + 1e-9) continue;
              frontier.emplace(Key{cost, mix64(tk.hash ^ salt ^ mix64(i)), seq++}, Entry{parent, tk.cands[i], true});
            }
            trim();
          }
        }
        if (res.time_cut || res.step_bound || !(best.cost < round_best - 1e-9)) break;
        round_best = best.cost;
        frontier.clear();
        seen.clear();
        since_best = 0;
        salt = mix64(salt + 1);
        push_whole(State(best));
      }
    }
    res.converged = !res.time_cut && !res.step_bound;
  } catch (const Interrupted&) {
    res.interrupted = true;
    improve(st);
  }
  res.circuit = to_wide(best);
  res.cost_after = best.cost;
  res.rewrites = best.rewrites;
  return res;
}

}  // namespace

double circuit_cost(const WideCirc& c, const OptOptions& o) {
  double s = 0;
  for (const Instr32 x : c.instrs) s += gate_weight(o, x.gate());
  if (o.fixed_output && !c.out_perm.empty()) s += o.swap_weight * swap_count(c.out_perm);
  return s;
}

std::vector<Instr32> with_output_swaps(const WideCirc& c) {
  std::vector<Instr32> out = c.instrs;
  if (c.out_perm.empty()) return out;
  const unsigned n = c.nqubits;
  // content[w]: whose content sits on wire w; where[i]: the wire holding i's content
  std::vector<unsigned> content(n), where(n), goal_inv(n);
  std::iota(content.begin(), content.end(), 0);
  std::iota(where.begin(), where.end(), 0);
  for (unsigned i = 0; i < n; ++i) goal_inv[c.out_perm[i]] = i;
  for (unsigned w = 0; w < n; ++w) {
    const unsigned want = goal_inv[w];
    const unsigned at = where[want];
    if (at == w) continue;
    const auto a = static_cast<std::uint8_t>(at), b = static_cast<std::uint8_t>(w);
    out.push_back(Instr32(vk::gates::cx(), a, b));
    out.push_back(Instr32(vk::gates::cx(), b, a));
    out.push_back(Instr32(vk::gates::cx(), a, b));
    const unsigned other = content[w];
    content[w] = want;
    content[at] = other;
    where[want] = w;
    where[other] = at;
  }
  return out;
}

OptResult optimize(const RewriteRules& t, const WideCirc& c, const OptOptions& o) {
  c.validate();
  if (t.max_size() + 1 > kMaxK) abort_with("rule patterns have at most 15 instructions");
  for (const Instr32 x : c.instrs)
    if (!std::binary_search(t.gates().begin(), t.gates().end(), x.gate()))
      abort_with("gate " + gate_display_name(x.gate()) + " of the circuit is not a gate of the rule set");
  OptResult r;
  if (o.threads > 0) {
    tbb::task_arena arena(static_cast<int>(o.threads));
    arena.execute([&] { r = run(t, c, o); });
  } else {
    r = run(t, c, o);
  }
  if (o.fixed_output && !r.circuit.out_perm.empty()) {
    r.swaps = swap_count(r.circuit.out_perm);
    r.circuit.instrs = with_output_swaps(r.circuit);
    r.circuit.out_perm.clear();
  }
  return r;
}

}  // namespace vk

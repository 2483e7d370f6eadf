/*
 * Turns equivalence classes into rewrite rules and finds them again by hash. For each class the
 * constructor builds a dense unitary per member, stores the members on compact wires with their
 * canonical keys, then tests ordered pairs numerically and keeps each accepted replacement on the
 * pattern's wires together with its wire move. A last pass enters the members that have
 * replacements into table_ and shapes_. members_, keys_ and repl_begin_ share one member number,
 * so they must grow in step.
 */
#include "opt/rule_table.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <numeric>

#include "core/abort.h"
#include "core/siphash13.h"
#include "identity/circuit.h"

namespace vk {
namespace {

using cd = std::complex<double>;

// Applies a one- or two-qubit gate to every column of a 2^n x 2^n matrix.
void apply_instr(DenseMatrix& u, Instr32 x, unsigned n) {
  const DenseMatrix& g = gate_matrix_ref(x.gate());
  const std::size_t dim = std::size_t{1} << n;
  const unsigned k = x.nqubits();
  // A gate on no qubits is a global phase; returning here keeps its qubit slots out of the range
  // check.
  if (k == 0) {
    const cd phase = g.at(0, 0);
    for (cd& v : u.data) v *= phase;
    return;
  }
  const unsigned qa = x.q0();
  if (qa >= n || (k == 2 && x.q1() >= n)) abort_with("instruction qubit beyond the unitary's qubits");
  for (std::size_t col = 0; col < dim; ++col) {
    // Columns are contiguous, so updating c in place multiplies the gate from the left.
    cd* c = u.data.data() + col * dim;
    if (k == 1) {
      const std::size_t ba = std::size_t{1} << qa;
      for (std::size_t i = 0; i < dim; ++i) {
        if (i & ba) continue;
        const cd v0 = c[i], v1 = c[i | ba];
        c[i] = g.at(0, 0) * v0 + g.at(0, 1) * v1;
        c[i | ba] = g.at(1, 0) * v0 + g.at(1, 1) * v1;
      }
    } else {
      // first qubit = most significant bit of the gate's index
      const std::size_t ba = std::size_t{1} << qa, bb = std::size_t{1} << x.q1();
      for (std::size_t i = 0; i < dim; ++i) {
        if (i & (ba | bb)) continue;
        // For qa = 0, qb = 1 and i = 0 this is {0, 2, 1, 3}: gate index 1 has just the second
        // qubit set, which is state 2.
        const std::size_t idx[4] = {i, i | bb, i | ba, i | ba | bb};
        cd v[4];
        for (int r = 0; r < 4; ++r) v[r] = c[idx[r]];
        for (int r = 0; r < 4; ++r) {
          cd s = 0;
          for (int s2 = 0; s2 < 4; ++s2) s += g.at(r, s2) * v[s2];
          c[idx[r]] = s;
        }
      }
    }
  }
}

}  // namespace

DenseMatrix circuit_unitary(std::span<const Instr32> instrs, unsigned n) {
  // At 12 qubits the matrix already has 4096 x 4096 entries, 256 MiB of complex doubles.
  if (n > 12) abort_with("dense unitaries are built for at most 12 qubits");
  const std::size_t dim = std::size_t{1} << n;
  DenseMatrix u{dim, dim, std::vector<cd>(dim * dim)};
  for (std::size_t i = 0; i < dim; ++i) u.at(i, i) = 1.0;
  for (const Instr32 x : instrs) apply_instr(u, x, n);
  return u;
}

// Tests a = phase * move * b for some phase of modulus 1. The phase is read off one entry and then
// checked against the whole matrix; both inputs are taken to be unitary.
bool equal_up_to_move(const DenseMatrix& a, const DenseMatrix& b, Permutation m, unsigned n) {
  const std::size_t dim = std::size_t{1} << n;
  // moved[i]: the basis index that move sends i to (bit x of i goes to bit m[x]).
  std::vector<std::size_t> moved(dim);
  for (std::size_t i = 0; i < dim; ++i) {
    std::size_t j = 0;
    for (unsigned x = 0; x < n; ++x)
      if (i >> x & 1) j |= std::size_t{1} << m[x];
    moved[i] = j;
  }
  // phase from a's largest entry
  std::size_t best = 0;
  for (std::size_t e = 1; e < a.data.size(); ++e)
    if (std::abs(a.data[e]) > std::abs(a.data[best])) best = e;
  // Column-major position: with dim 4, entry 13 is column 3, row 1. The row search below ends
  // because a permutation m makes moved a bijection.
  const std::size_t bc = best / dim, br = best % dim;
  // (move * b)[moved[r], c] = b[r, c]; find r with moved[r] == br
  std::size_t src = 0;
  while (moved[src] != br) ++src;
  const cd bv = b.at(src, bc);
  // a's entry here is its largest, so a near-zero partner means the matrices differ.
  if (std::abs(bv) < 1e-12) return false;
  const cd phase = a.data[best] / bv;
  if (std::abs(std::abs(phase) - 1.0) > 1e-9) return false;
  for (std::size_t c = 0; c < dim; ++c)
    for (std::size_t r = 0; r < dim; ++r)
      if (std::abs(a.at(moved[r], c) - phase * b.at(r, c)) > 1e-9) return false;
  return true;
}

std::pair<std::vector<Instr32>, Permutation> canonical_key(std::span<const Instr32> instrs, unsigned nq) {
  Circ c(Circ::Instrs(instrs.begin(), instrs.end()), Permutation::identity(nq));
  auto [rep, p] = c.representative_with_perm();
  return {std::move(rep.instrs), p};
}

std::uint64_t RewriteRules::key_hash(std::span<const Instr32> key) {
  SipHasher13 h;
  h.write_u64(key.size());
  for (const Instr32 x : key) h.write_u32(x.raw());
  return h.finish();
}

// The gates must come sorted, so that circuits with the same gates in another order share a shape.
std::uint64_t RewriteRules::shape_hash(std::span<const Gate16> sorted_gates, unsigned nq) {
  SipHasher13 h;
  h.write_u64(nq);
  for (const Gate16 g : sorted_gates) h.write_u32(g);
  return h.finish();
}

namespace {

// Relabels instructions onto 0..u-1 in order of first use; map[w] gives the
// compact label of wire w (255 for unused wires).
unsigned compact(std::span<const Instr32> in, std::vector<Instr32>& out, std::uint8_t* map, unsigned n) {
  // cx(4, 2), h(2) becomes cx(0, 1), h(1) with map[4] = 0, map[2] = 1 and a result of 2. map must
  // have room for n entries.
  std::fill(map, map + n, EMPTY_QUBIT);
  unsigned u = 0;
  out.clear();
  for (const Instr32 x : in) {
    std::uint8_t q[2] = {x.q0(), x.q1()};
    for (unsigned s = 0; s < x.nqubits(); ++s) {
      if (map[q[s]] == EMPTY_QUBIT) map[q[s]] = static_cast<std::uint8_t>(u++);
      q[s] = map[q[s]];
    }
    out.push_back(Instr32(x.gate(), q[0], q[1]));
  }
  return u;
}

}  // namespace

RewriteRules::RewriteRules(const ECCs& classes, bool perm_aware) {
  const unsigned n = static_cast<unsigned>(classes.nqubits);
  // The wire maps below are arrays of 8, and 8 qubits already mean 40320 candidate moves per
  // class.
  if (n == 0 || n > 8) abort_with("the rule set must have between 1 and 8 qubits");
  max_qubits_ = n;
  std::vector<Gate16> gates;
  std::vector<Instr32> tmp;
  // Replacements of member m lie in repl_ from repl_begin_[m] up to repl_begin_[m + 1].
  repl_begin_.push_back(0);
  for (std::size_t k = 0; k < classes.size(); ++k) {
    const std::size_t sz = classes.class_size(k);
    // Gathered before the skips below, so the gate list also covers classes that give no rule.
    for (std::size_t i = 0; i < sz; ++i)
      for (const Instr32 x : classes.circuit(k, i).instrs) gates.push_back(x.gate());
    if (sz < 2) continue;
    ++stats_.classes;
    // Members on the class's own wires, their unitaries and wire maps.
    std::vector<std::vector<Instr32>> circ(sz);
    std::vector<DenseMatrix> u(sz);
    std::vector<std::uint64_t> used(sz);
    bool usable = true;
    for (std::size_t i = 0; i < sz; ++i) {
      const StoredCirc s = classes.circuit(k, i);
      circ[i].assign(s.instrs.begin(), s.instrs.end());
      for (const Instr32 x : circ[i]) {
        if (x.gate() == vk::gates::swap() || x.nqubits() == 0) usable = false;
        if (x.q0() != EMPTY_QUBIT) used[i] |= 1u << x.q0();
        if (x.q1() != EMPTY_QUBIT) used[i] |= 1u << x.q1();
        if ((x.q0() != EMPTY_QUBIT && x.q0() >= n) || (x.q1() != EMPTY_QUBIT && x.q1() >= n)) usable = false;
      }
      max_size_ = std::max<unsigned>(max_size_, static_cast<unsigned>(circ[i].size()));
    }
    if (!usable) continue;
    for (std::size_t i = 0; i < sz; ++i) u[i] = circuit_unitary(circ[i], n);
    // Candidate moves: every permutation of the class's wires, identity first.
    std::vector<std::uint8_t> e(n);
    std::iota(e.begin(), e.end(), 0);
    std::vector<Permutation> moves;
    do moves.push_back(Permutation::from_values(e));
    while (std::next_permutation(e.begin(), e.end()));
    std::vector<std::uint32_t> ids(sz);
    for (std::size_t i = 0; i < sz; ++i) {
      // The whole class is stored before its pairs are tested, since a replacement refers to its
      // source by ids[b].
      ids[i] = static_cast<std::uint32_t>(members_.size());
      RuleMember m;
      std::uint8_t map[8];
      m.nq = compact(circ[i], m.instrs, map, n);
      auto [key, sigma] = canonical_key(m.instrs, m.nq);
      m.sigma = sigma;
      members_.push_back(std::move(m));
      keys_.push_back(std::move(key));
    }
    for (std::size_t a = 0; a < sz; ++a) {
      std::uint8_t map_a[8];
      compact(circ[a], tmp, map_a, n);
      const std::size_t before = repl_.size();
      for (std::size_t b = 0; b < sz; ++b) {
        if (a == b) continue;
        // The replacement may use only the pattern's wires, and a move may
        // only permute those.
        if ((used[b] & ~used[a]) != 0) continue;
        bool found = false;
        for (const Permutation mv : moves) {
          // If the pattern uses wires 0 and 1 of 3, only {0, 1, 2} and {1, 0, 2} pass.
          bool inside = true;
          for (unsigned x = 0; x < n; ++x)
            if (!(used[a] >> x & 1) && mv[x] != x) inside = false;
          if (!inside) continue;
          if (!equal_up_to_move(u[a], u[b], mv, n)) continue;
          found = true;
          const bool exact = mv.is_identity();
          if (exact) ++stats_.exact_pairs;
          else ++stats_.move_pairs;
          // Without perm_aware a pair that needs a move is counted but not stored, and is not
          // rejected either.
          if (exact || perm_aware) {
            // The move on a's compact wires.
            std::uint8_t cm[8];
            const unsigned na = members_[ids[a]].nq;
            // For a = cx(2, 1) and a move swapping wires 1 and 2, map_a[2] = 0 and map_a[1] = 1,
            // so cm = {1, 0}.
            for (unsigned x = 0; x < n; ++x)
              if (map_a[x] != EMPTY_QUBIT) cm[map_a[x]] = map_a[mv[x]];
            RuleReplacement r;
            r.move = Permutation::from_values(std::span<const std::uint8_t>(cm, na));
            r.exact = exact;
            r.member = ids[b];
            // The subset test on used guarantees a label in map_a for each wire of b.
            for (const Instr32 x : circ[b]) {
              std::uint8_t q0 = x.q0(), q1 = x.q1();
              if (q0 != EMPTY_QUBIT) q0 = map_a[q0];
              if (q1 != EMPTY_QUBIT) q1 = map_a[q1];
              r.instrs.push_back(Instr32(x.gate(), q0, q1));
            }
            repl_.push_back(std::move(r));
          }
          // The first move that holds wins; identity is tried first, so a pair equal without a
          // move is stored as exact.
          break;
        }
        if (!found) ++stats_.rejected_pairs;
      }
      if (repl_.size() > before) ++stats_.patterns;
      // Pushed even when a got no replacement, which keeps one entry per member.
      repl_begin_.push_back(repl_.size());
    }
  }
  // Members left without an entry in repl_begin_ (classes skipped) never
  // exist: repl_begin_ has one entry per member plus one.
  for (std::uint32_t m = 0; m < members_.size(); ++m) {
    if (replacements(m).empty()) continue;
    table_[key_hash(keys_[m])].push_back(m);
    std::vector<Gate16> gs;
    for (const Instr32 x : members_[m].instrs) gs.push_back(x.gate());
    std::sort(gs.begin(), gs.end());
    shapes_.insert(shape_hash(gs, members_[m].nq));
  }
  std::sort(gates.begin(), gates.end());
  gates.erase(std::unique(gates.begin(), gates.end()), gates.end());
  gates_ = std::move(gates);
}

// Several members can share a hash, so the result is a list of candidates, empty for an unknown
// hash. The span points into table_ and owns nothing.
std::span<const std::uint32_t> RewriteRules::lookup(std::uint64_t h) const {
  const auto it = table_.find(h);
  if (it == table_.end()) return {};
  return it->second;
}

}  // namespace vk

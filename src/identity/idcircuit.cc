#include "identity/idcircuit.h"

#include <algorithm>
#include <bitset>
#include <cmath>
#include <limits>
#include <utility>

#include "core/abort.h"
#include "core/hooks.h"
#include "core/rng.h"
#include "state/state_vec.h"

namespace vk {

namespace {

// Stack storage for the short identities the prover splits (its subsets stop
// below 20 instructions); longer ones fall back to the heap.
template <typename T, std::size_t N = 40>
class SmallBuf {
 public:
  explicit SmallBuf(std::size_t n) : n_(n) {
    if (n > N) {
      heap_.resize(n);
      p_ = heap_.data();
    } else {
      std::fill_n(inline_, n, T{});
    }
  }
  // Room for n values left as they are (the caller writes each before
  // reading it).
  struct Unset {};
  SmallBuf(std::size_t n, Unset) : n_(n) {
    if (n > N) {
      heap_.resize(n);
      p_ = heap_.data();
    }
  }
  SmallBuf(const SmallBuf&) = delete;
  SmallBuf& operator=(const SmallBuf&) = delete;
  T* data() { return p_; }
  T& operator[](std::size_t i) { return p_[i]; }
  std::size_t size() const { return n_; }
  std::span<const T> span() const { return {p_, n_}; }

 private:
  T inline_[N];
  std::vector<T> heap_;
  T* p_ = inline_;
  std::size_t n_;
};

constexpr std::size_t kNoLink = std::numeric_limits<std::size_t>::max();

// The neighbour queries and the extraction rotate the identity, which
// re-validates it; a decoded identity with a qubit beyond its permutation (or a
// permutation word claiming more than 8 entries) is refused the same way.
void validate(const Circ& c) {
  c.perm.checked_len();
  if (qubit_span(c.instrs.data(), c.instrs.size()) > c.perm.len()) {
    abort_permutation_too_short();
  }
}

bool is_malformed(const Circ& c) {
  return c.perm.len() > 8 || qubit_span(c.instrs.data(), c.instrs.size()) > c.perm.len();
}

// Fills the slot of g's argument that qubit q continues, if it is still empty.
inline void offer(Instr32 g, unsigned m, std::uint8_t q, std::size_t pos, WireLinks& out, unsigned& filled) {
  if (q == EMPTY_QUBIT) return;
  unsigned slot;
  if (q == g.q0()) {
    slot = 0;
  } else if (m == 2 && q == g.q1()) {
    slot = 1;
  } else {
    return;
  }
  if (!(filled & (1u << slot))) {
    out.pos[slot] = pos;
    filled |= 1u << slot;
  }
}

// Walks the circle from g, forwards or backwards, and records for each slot
// of g the first instruction met on that wire. Forwards, the wrapped part
// (positions 0..g) is read through the inverse permutation, so g's own qubit
// numbers follow the wire; backwards, positions g..len-1 sit before position 0
// on the circle and are read through the permutation. rel is that relabelling.
// Returns whether every slot was filled; unfilled slots hold kNoLink.
template <bool kForward>
bool scan(const Circ& c, const FastRelabel& rel, std::size_t g, WireLinks& out) {
  const Instr32 gi = c.instrs[g];
  const unsigned m = gi.nqubits();
  out.count = static_cast<std::uint8_t>(m);
  out.pos = {kNoLink, kNoLink};
  if (m == 0) return true;
  const unsigned need = m == 2 ? 3u : 1u;
  unsigned filled = 0;
  const std::size_t len = c.instrs.size();
  for (std::size_t j = 0; j < len; ++j) {
    std::size_t pos = kForward ? g + 1 + j : g + (len - 1 - j);
    const bool wrapped = pos >= len;
    if (wrapped) pos -= len;
    const Instr32 x = wrapped == kForward ? rel(c.instrs[pos]) : c.instrs[pos];
    offer(gi, m, x.q0(), pos, out, filled);
    offer(gi, m, x.q1(), pos, out, filled);
    if (filled == need) return true;
  }
  return false;
}

[[noreturn]] void forward_unfilled(const IdentityCirc& id, const WireLinks& partial) {
  std::string msg = id.text() + " [";
  for (std::size_t k = 0; k < partial.count; ++k) {
    if (k) msg += ", ";
    msg += std::to_string(static_cast<std::uint64_t>(partial.pos[k]));
  }
  msg += "]";
  abort_with(msg);
}

[[noreturn]] void backward_unfilled(const IdentityCirc& id, std::size_t g) {
  const Circ r = id.inner().rotate(static_cast<std::int64_t>(g) - static_cast<std::int64_t>(id.len()));
  abort_with("a " + id.text() + " " + r.debug() + " " + std::to_string(g));
}

template <bool kForward>
[[noreturn]] void unfilled(const IdentityCirc& id, std::size_t g, const WireLinks& partial) {
  if (kForward) forward_unfilled(id, partial);
  backward_unfilled(id, g);
}

template <bool kForward>
WireLinks query_links(const IdentityCirc& id, std::size_t gate_id) {
  const Circ& c = id.inner();
  check_index(gate_id, c.instrs.size(), "gate index");
  WireLinks out;
  if (c.instrs[gate_id].nqubits() == 0) return out;
  validate(c);
  if (!scan<kForward>(c, FastRelabel(kForward ? c.perm.inverse() : c.perm), gate_id, out)) {
    unfilled<kForward>(id, gate_id, out);
  }
  return out;
}

// A stored entry of a WireTable, with the checks of a direct query.
template <bool kForward>
const WireLinks& table_entry(const IdentityCirc& id, const WireLinks& w, bool malformed, bool complete, std::size_t g) {
  if (w.count == 0) return w;
  if (malformed) validate(id.inner());
  if (!complete) unfilled<kForward>(id, g, w);
  return w;
}

// Neighbour sources for the selection predicates: straight queries, or a table.
struct DirectLinks {
  const IdentityCirc& id;
  WireLinks forward(std::size_t p) const { return qargs_forward(id, p); }
  WireLinks backward(std::size_t p) const { return qargs_backward(id, p); }
};

struct TableLinks {
  const WireTable& t;
  const WireLinks& forward(std::size_t p) const { return t.forward(p); }
  const WireLinks& backward(std::size_t p) const { return t.backward(p); }
};

void check_flags(const IdentityCirc& id, std::span<const std::uint8_t> flags) {
  if (flags.size() != id.len()) {
    abort_with("Selection has " + std::to_string(flags.size()) + " flags for an identity of length " +
               std::to_string(id.len()));
  }
}

template <typename Links>
bool connected_impl(const Links& links, std::span<const std::uint8_t> flags) {
  const std::size_t len = flags.size();
  std::size_t first = len;
  std::size_t total = 0;
  for (std::size_t p = 0; p < len; ++p) {
    if (flags[p]) {
      if (first == len) first = p;
      ++total;
    }
  }
  if (total == 0) return true;
  SmallBuf<std::uint8_t> reached(len);
  SmallBuf<std::size_t> queue(total);
  std::size_t head = 0, tail = 0;
  reached[first] = 1;
  queue[tail++] = first;
  auto visit = [&](std::size_t v) {
    if (flags[v] && !reached[v]) {
      reached[v] = 1;
      queue[tail++] = v;
    }
  };
  while (head < tail) {
    const std::size_t d = queue[head++];
    for (const std::size_t v : links.forward(d)) visit(v);
    for (const std::size_t v : links.backward(d)) visit(v);
  }
  return tail == total;
}

// Every qubit may enter the selection at most once (entry pass, neighbours
// backwards) and leave it at most once (exit pass, neighbours forwards).
template <typename Links>
bool convex_impl(const Links& links, const Circ& c, std::span<const std::uint8_t> flags) {
  auto pass = [&](bool entry) {
    std::bitset<256> seen;
    for (std::size_t p = 0; p < flags.size(); ++p) {
      if (!flags[p]) continue;
      const Instr32 x = c.instrs[p];
      const WireLinks& w = entry ? links.backward(p) : links.forward(p);
      for (std::size_t k = 0; k < w.size(); ++k) {
        const std::size_t b = w[k];
        if (b != p && flags[b]) continue;
        const std::uint8_t q = k == 0 ? x.q0() : x.q1();
        if (seen[q]) return false;
        seen[q] = true;
      }
    }
    return true;
  };
  return pass(true) && pass(false);
}

}  // namespace

// ---------------------------------------------------------------------------
// Value

IdentityCirc::IdentityCirc(Circ c) : c_(std::move(c)) { check_identity(c_); }

std::string IdentityCirc::text() const { return circuit_text("Identity", c_); }

std::string IdentityCirc::debug() const { return "IdentityCirc(" + c_.debug() + ")"; }

// ---------------------------------------------------------------------------
// Identity test

bool parts_agree(std::span<const double> a, std::span<const double> b) {
  // Components agree when they differ by less than 1/256. (Comparing values
  // truncated to multiples of 1/256 would reject a true identity whose
  // rounding noise straddles a multiple.) NaN never agrees.
  constexpr double kTol = 1.0 / 256.0;
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (!(std::fabs(a[i] - b[i]) < kTol)) return false;
  }
  return true;
}

void check_identity(const Circ& c) {
  const std::size_t len = c.instrs.size();
  const std::size_t half = len / 2;
  Rng rng = Rng::from_os();
  // Per-thread states, whose room is reused from test to test (nothing the
  // test calls runs another test).
  thread_local StateVec psi, phi;
  psi.assign_random(rng, c.nqubits());
  phi = psi;
  for (std::size_t i = 0; i < half; ++i) psi.apply_instr(c.instrs[i]);
  psi.normalize_arg();
  phi.permute_qubits(c.perm.inverse());
  for (std::size_t i = len; i-- > half;) phi.apply_instr(c.instrs[i].with_gate(gate_adjoint(c.instrs[i].gate())));
  phi.normalize_arg();
  if (parts_agree(psi.re(), phi.re()) && parts_agree(psi.im(), phi.im())) return;
  abort_with("IdentityCirc: circuit is not identity " + psi.text() + " " + phi.text() + " " +
             IdentityCirc::unchecked(c).text());
}

// ---------------------------------------------------------------------------
// Canonical form

IdentityCirc rotate_representative(const Circ& c) {
  IdentityCirc out = rotate_representative_untested(c);
  check_identity(out.inner());
  return out;
}

IdentityCirc rotate_representative_untested(const Circ& c) {
  Circ out;
  rotate_representative_into(c, out);
  return IdentityCirc::unchecked(std::move(out));
}

void rotate_representative_into(const Circ& c, Circ& out) {
  Circ keep;
  Permutation own;
  const std::span<const Instr32> si = swap_free_view(c, keep, own);
  if (si.empty()) {
    out.instrs.clear();
    out.perm = own;
    return;
  }
  const std::size_t len = si.size();
  const Permutation own_inv = own.inverse();
  const std::vector<Permutation>& perms = all_permutations(own.len());

  // For a relabelling p, instruction j of g = permut(s, p) is p(s[j]); the
  // rotation by i takes g[i..] as they are and g[..i] through the inverse of
  // g's permutation, which on s's qubits is p after own^-1.
  using Words = SmallBuf<std::uint64_t, 64>;
  Words front(len, Words::Unset{}), wrapped(len, Words::Unset{}), best_buf(len, Words::Unset{}),
      cand_buf(len, Words::Unset{});
  std::uint64_t* best = best_buf.data();
  std::uint64_t* cand = cand_buf.data();
  Permutation best_perm;
  unsigned best_span = 0;
  bool have = false;
  // The qubits in use, all below 8 (remove_swaps checked them).
  unsigned used = 0;
  for (const Instr32 x : si) {
    if (x.q0() != EMPTY_QUBIT) used |= 1u << x.q0();
    if (x.q1() != EMPTY_QUBIT) used |= 1u << x.q1();
  }
  // Long identities make this n! * len^2 in the worst case: Ctrl-C is
  // looked at by the amount of work done, not by the permutation count.
  // The first word of the form: a rotation that starts with an instruction
  // whose first qubit is 0 keeps it first (see below), so the smallest first
  // word any rotation can have is that of an instruction relabelled onto
  // qubits 0 and 1 (or onto qubit 0 alone when none has two qubits), the
  // smallest gate among those first. Rotations that start otherwise lose.
  // (An instruction naming one qubit twice turns this off.)
  std::uint64_t first = UINT64_MAX;
  for (const Instr32 x : si) {
    if (x.q0() == EMPTY_QUBIT) continue;
    if (x.q0() == x.q1()) {
      first = UINT64_MAX;
      break;
    }
    const Instr32 y(x.gate(), 0, x.q1() == EMPTY_QUBIT ? EMPTY_QUBIT : 1);
    first = std::min(first, sort_word(y));
  }
  SmallBuf<WordParts, 64> parts(len, SmallBuf<WordParts, 64>::Unset{});
  for (std::size_t j = 0; j < len; ++j) parts[j] = WordParts(si[j]);
  InterruptBudget interrupt;
  for (const Permutation p : perms) {
    interrupt.spend(len);
    const Permutation p_inv = p.inverse();
    // Only a relabelling that puts some instruction on qubit 0 has a rotation.
    if (!(used & (1u << p_inv[0]))) continue;
    const WordRelabel rel_front(p);
    // The rotations that can start with the first word, while there are few
    // enough positions for a mask.
    std::uint64_t starts = 0;
    for (std::size_t j = 0; j < len; ++j) {
      front[j] = rel_front(parts[j]);
      if (j < 64) starts |= static_cast<std::uint64_t>(front[j] == first) << j;
    }
    const bool by_mask = first != UINT64_MAX && len <= 64;
    if (by_mask && starts == 0) continue;
    const WordRelabel rel_wrapped(p.compose(own_inv));
    for (std::size_t j = 0; j < len; ++j) wrapped[j] = rel_wrapped(parts[j]);
    const Permutation gperm = p.compose(own).compose(p_inv);
    const auto consider = [&](std::size_t i) {
      const Instr32 at = from_sort_word(front[i]);
      if (at.q0() != 0 && at.q1() != 0) return;
      if (first != UINT64_MAX && front[i] != first) return;
      // An instruction whose first qubit is 0 cannot be passed by anything
      // smaller (that would need qubit 0 too), so it stays first: a larger one
      // than the best's first loses without sorting.
      if (have && at.q0() == 0 && front[i] > best[0]) return;
      // One with qubit 0 second stays first too (whatever passes it shares
      // no qubit with it, so has no qubit 0 either): it loses to a best that
      // starts on qubit 0.
      if (have && at.q0() != 0 && from_sort_word(best[0]).q0() == 0) return;
      interrupt.spend(len);
      std::copy(front.data() + i, front.data() + len, cand);
      std::copy(wrapped.data(), wrapped.data() + i, cand + (len - i));
      normal_form_words(cand, len);
      const auto order = have ? compare_words(cand, best, len) : std::strong_ordering::less;
      if (order > 0) return;
      if (order == 0) {
        const Permutation cp = shrink_to_span(best_span, gperm);
        if (cp < best_perm) best_perm = cp;
        return;
      }
      std::swap(best, cand);
      best_span = word_span(best, len);
      best_perm = shrink_to_span(best_span, gperm);
      have = true;
    };
    if (by_mask) {
      for (; starts != 0; starts &= starts - 1) consider(static_cast<std::size_t>(__builtin_ctzll(starts)));
    } else {
      for (std::size_t i = 0; i < len; ++i) consider(i);
    }
  }
  if (!have) abort_with("rotate_representative: no relabelling puts an instruction on qubit 0 (missing value)");
  out.instrs.resize(len);
  for (std::size_t i = 0; i < len; ++i) out.instrs[i] = from_sort_word(best[i]);
  out.perm = best_perm;
}

// ---------------------------------------------------------------------------
// Wire neighbours

WireLinks qargs_forward(const IdentityCirc& id, std::size_t gate_id) { return query_links<true>(id, gate_id); }

WireLinks qargs_backward(const IdentityCirc& id, std::size_t gate_id) { return query_links<false>(id, gate_id); }

WireTable::WireTable(const IdentityCirc& id) : id_(&id) {
  const Circ& c = id.inner();
  const std::size_t len = c.instrs.size();
  fwd_.resize(len);
  bwd_.resize(len);
  complete_.assign(len, 0);
  malformed_ = is_malformed(c);
  if (malformed_) {
    for (std::size_t p = 0; p < len; ++p)
      fwd_[p].count = bwd_[p].count = static_cast<std::uint8_t>(c.instrs[p].nqubits());
    return;
  }
  const FastRelabel to_p(c.perm);
  const FastRelabel to_pinv(c.perm.inverse());
  for (std::size_t p = 0; p < len; ++p) {
    if (scan<true>(c, to_pinv, p, fwd_[p])) complete_[p] |= 1;
    if (scan<false>(c, to_p, p, bwd_[p])) complete_[p] |= 2;
  }
}

const WireLinks& WireTable::forward(std::size_t p) const {
  check_index(p, fwd_.size(), "gate index");
  return table_entry<true>(*id_, fwd_[p], malformed_, complete_[p] & 1, p);
}

const WireLinks& WireTable::backward(std::size_t p) const {
  check_index(p, bwd_.size(), "gate index");
  return table_entry<false>(*id_, bwd_[p], malformed_, complete_[p] & 2, p);
}

// ---------------------------------------------------------------------------
// Selections

bool is_connected_selection(const IdentityCirc& id, std::span<const std::uint8_t> flags) {
  check_flags(id, flags);
  return connected_impl(DirectLinks{id}, flags);
}

bool is_convex_selection(const IdentityCirc& id, std::span<const std::uint8_t> flags) {
  check_flags(id, flags);
  return convex_impl(DirectLinks{id}, id.inner(), flags);
}

std::optional<IdentitySplit> extract_block(const IdentityCirc& id, std::span<const std::uint8_t> flags) {
  IdentitySplit out;
  if (!extract_block_into(id, flags, out)) return std::nullopt;
  return out;
}

bool extract_block_into(const IdentityCirc& id, std::span<const std::uint8_t> flags, IdentitySplit& out) {
  check_flags(id, flags);
  const Circ& c = id.inner();
  const std::size_t len = c.instrs.size();
  std::size_t s = len;
  std::size_t remaining = 0;
  for (std::size_t p = 0; p < len; ++p) {
    if (flags[p]) {
      if (s == len) s = p;
      ++remaining;
    }
  }
  if (remaining == 0) return false;
  validate(c);
  const Permutation perm = c.perm;
  const FastRelabel to_p(perm);
  const FastRelabel to_pinv(perm.inverse());

  // W is the window [b, b + n) of w; D is [front, back) of d, grown both ways
  // from the middle.
  SmallBuf<Instr32> w(len);
  SmallBuf<std::uint8_t> f(len);
  for (std::size_t j = 0; j < len; ++j) {
    const std::size_t src = s + j < len ? s + j : s + j - len;
    w[j] = src < s ? to_pinv(c.instrs[src]) : c.instrs[src];
    f[j] = flags[src] ? 1 : 0;
  }
  std::size_t b = 0, n = len;
  SmallBuf<Instr32, 2 * 40 + 1> d(2 * len + 1);
  std::size_t front = len, back = len;
  std::uint8_t dmask = 0;

  // Front phase: gather from the start of W.
  while (remaining > 0) {
    std::size_t j = 0;
    while (!f[b + j]) ++j;
    if (j == 0) {
      d[back++] = w[b];
      dmask |= w[b].arg_mask();
      ++b;
      --n;
      --remaining;
      continue;
    }
    if (w[b + j - 1].disjoint(w[b + j])) {
      std::swap(w[b + j - 1], w[b + j]);
      std::swap(f[b + j - 1], f[b + j]);
      continue;
    }
    std::uint8_t m = 0;
    for (std::size_t t = 0; t < j; ++t) m |= w[b + t].arg_mask();
    if (m & dmask) break;  // hand over to the back phase
    std::rotate(w.data() + b, w.data() + b + j, w.data() + b + n);
    std::rotate(f.data() + b, f.data() + b + j, f.data() + b + n);
    for (std::size_t t = n - j; t < n; ++t) w[b + t] = to_pinv(w[b + t]);
  }

  // Back phase: gather from the end of W, through the permutation.
  while (remaining > 0) {
    std::size_t e = n - 1;
    while (!f[b + e]) --e;
    if (e == n - 1) {
      const Instr32 x = to_p(w[b + e]);
      d[--front] = x;
      dmask |= x.arg_mask();
      --n;
      --remaining;
      continue;
    }
    if (w[b + e].disjoint(w[b + e + 1])) {
      std::swap(w[b + e], w[b + e + 1]);
      std::swap(f[b + e], f[b + e + 1]);
      continue;
    }
    const std::size_t r = n - 1 - e;
    std::uint8_t m = 0;
    for (std::size_t t = e + 1; t < n; ++t) m |= to_p(w[b + t]).arg_mask();
    if (m & dmask) return false;
    std::rotate(w.data() + b, w.data() + b + (n - r), w.data() + b + n);
    std::rotate(f.data() + b, f.data() + b + (n - r), f.data() + b + n);
    for (std::size_t t = 0; t < r; ++t) w[b + t] = to_p(w[b + t]);
  }

  out.block.instrs.assign(d.data() + front, d.data() + back);
  out.block.perm = Permutation::identity(c.nqubits());
  if (qubit_span(out.block.instrs.data(), out.block.instrs.size()) > out.block.perm.len()) {
    abort_permutation_too_short();
  }
  out.remainder.instrs.assign(w.data() + b, w.data() + b + n);
  out.remainder.perm = perm;
  return true;
}

namespace {

template <typename Links>
std::optional<IdentitySplit> split_impl(const IdentityCirc& id, const Links& links,
                                        std::span<const std::uint8_t> flags) {
  if (!connected_impl(links, flags)) return std::nullopt;
  if (!convex_impl(links, id.inner(), flags)) return std::nullopt;
  return extract_block(id, flags);
}

}  // namespace

std::optional<IdentitySplit> split_identity(const IdentityCirc& id, std::span<const std::uint8_t> subset) {
  const std::size_t len = id.len();
  SmallBuf<std::uint8_t> flags(len);
  for (const std::uint8_t p : subset) {
    check_index(p, len, "subset position");
    flags[p] = 1;
  }
  return split_impl(id, DirectLinks{id}, flags.span());
}

std::optional<IdentitySplit> split_identity(const WireTable& wires, std::uint64_t subset) {
  const IdentityCirc& id = wires.identity();
  const std::size_t len = id.len();
  if (len < 64 && (subset >> len) != 0) {
    check_index(static_cast<std::size_t>(63 - __builtin_clzll(subset)), len, "subset position");
  }
  SmallBuf<std::uint8_t> flags(len);
  for (std::size_t p = 0; p < len && p < 64; ++p) flags[p] = (subset >> p) & 1u;
  return split_impl(id, TableLinks{wires}, flags.span());
}

// ---------------------------------------------------------------------------
// Candidate subsets

namespace {

std::vector<std::uint32_t> build_subsets(unsigned n) {
  std::vector<std::uint32_t> out;
  for (unsigned k = 0; k <= n / 2 + 1 && k <= n; ++k) {
    // Lexicographic k-combinations of 0..n-1.
    std::vector<unsigned> comb(k);
    for (unsigned i = 0; i < k; ++i) comb[i] = i;
    while (true) {
      std::uint32_t mask = 0;
      for (const unsigned p : comb) mask |= 1u << p;
      out.push_back(mask);
      unsigned i = k;
      while (i > 0 && comb[i - 1] == n - k + i - 1) --i;
      if (i == 0) break;
      ++comb[i - 1];
      for (unsigned t = i; t < k; ++t) comb[t] = comb[t - 1] + 1;
    }
  }
  return out;
}

}  // namespace

const std::vector<std::uint32_t>& candidate_subsets(std::size_t n) {
  check_index(n, kSubsetTableLengths, "candidate subset table");
  // Built once under the runtime's initialisation guard, read-only afterwards.
  static const std::vector<std::uint32_t>* const table = [] {
    auto* t = new std::vector<std::uint32_t>[kSubsetTableLengths];
    for (unsigned len = 0; len < kSubsetTableLengths; ++len) t[len] = build_subsets(len);
    return t;
  }();
  return table[n];
}

std::vector<std::uint8_t> subset_positions(std::uint32_t mask) {
  std::vector<std::uint8_t> out;
  for (unsigned p = 0; p < 32; ++p) {
    if ((mask >> p) & 1u) out.push_back(static_cast<std::uint8_t>(p));
  }
  return out;
}

}  // namespace vk

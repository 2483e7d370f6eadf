/*
 * Implements the circuit operations, which rewrite an instruction list while keeping the trailing
 * permutation consistent with it. Whenever an instruction crosses that permutation, its qubits are
 * relabelled through the permutation or its inverse; rotate, inverse and concat all rest on this.
 * The canonical form first shrinks the circuit and absorbs its swaps, then tries every relabelling
 * of the remaining wires, sorts commuting neighbours and keeps the smallest result. The *_into
 * variants write straight into a caller's circuit and so repeat the span check that make()
 * performs.
 */
#include "identity/circuit.h"

#include <algorithm>
#include <span>

#include "core/abort.h"
#include "core/hooks.h"

namespace vk {

namespace {

constexpr bool present(std::uint8_t q) { return q != EMPTY_QUBIT; }

// The pointers must not refer to out's own storage, since push_back may reallocate it.
void append_relabelled(Circ::Instrs& out, const Instr32* first, const Instr32* last, Permutation p) {
  for (; first != last; ++first) out.push_back(first->relabel(p));
}

// start is signed because a negative rotation can land below zero: rotate(-5) on 3 instructions
// reports -2.
[[noreturn]] void rotation_out_of_range(std::int64_t start, std::size_t len) {
  abort_with("Rotation start index " + std::to_string(start) + " out of range for a circuit of length " +
             std::to_string(len));
}

}  // namespace

// Absent qubits have to be skipped, as their marker 255 would otherwise give a span of 256. A lone
// cx(0, 3) gives 4.
unsigned qubit_span(const Instr32* instrs, std::size_t n) {
  unsigned span = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint8_t q0 = instrs[i].q0();
    const std::uint8_t q1 = instrs[i].q1();
    if (present(q0)) span = std::max(span, q0 + 1u);
    if (present(q1)) span = std::max(span, q1 + 1u);
  }
  return span;
}

unsigned word_span(const std::uint64_t* w, std::size_t n) {
  unsigned span = 0;
  for (std::size_t i = 0; i < n; ++i) {
    // sort_word shifts the key up by 8, which moves the first qubit from bit 24 to bit 32 and the
    // second from bit 16 to bit 24.
    const auto q0 = static_cast<std::uint8_t>(w[i] >> 32);
    const auto q1 = static_cast<std::uint8_t>(w[i] >> 24);
    if (present(q0)) span = std::max(span, q0 + 1u);
    if (present(q1)) span = std::max(span, q1 + 1u);
  }
  return span;
}

std::strong_ordering compare_words(const std::uint64_t* a, const std::uint64_t* b, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) return a[i] <=> b[i];
  }
  return std::strong_ordering::equal;
}

std::strong_ordering compare_instr_keys(const Instr32* a, const Instr32* b, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) return instr_key(a[i]) <=> instr_key(b[i]);
  }
  return std::strong_ordering::equal;
}

void normal_form_in_place(Instr32* instrs, std::size_t n) {
  for (std::size_t i = 1; i < n; ++i) {
    for (std::size_t j = i; j >= 1; --j) {
      const Instr32 prev = instrs[j - 1];
      const Instr32 cur = instrs[j];
      // A smaller key moves left only past instructions that share no qubit with it, so the order
      // on each wire is kept. In h(1) cx(0, 1) the cx has the smaller key but stays put because
      // both use qubit 1.
      if (!prev.disjoint(cur) || instr_key(cur) >= instr_key(prev)) break;
      instrs[j - 1] = cur;
      instrs[j] = prev;
    }
  }
}

Permutation shrink_to_span(unsigned span, Permutation perm) {
  // Widest wire still in use: a qubit of an instruction or a moved position.
  const unsigned len = perm.len();
  // A stored word may claim up to 15 entries; only 8 exist.
  for (unsigned i = std::min(len, 8u); i-- > 0;) {
    if (perm[i] != i) {
      span = std::max(span, i + 1);
      break;
    }
  }
  // Everything from span upwards is a fixed point here, so the prefix of a bijection is still one:
  // (1 0 2 3) with span 1 is widened to 2 by the moved position 1 and cut to (1 0). A span of 0
  // leaves the permutation whole.
  if (span == 0 || span >= len) return perm;
  return perm.prefix(span);
}

Permutation shrunk_perm(const Instr32* instrs, std::size_t n, Permutation perm) {
  // An empty circuit keeps its full width, even where trailing wires do not move.
  if (n == 0) return perm;
  return shrink_to_span(qubit_span(instrs, n), perm);
}

Circ Circ::make(Instrs instrs, Permutation perm) {
  if (qubit_span(instrs.data(), instrs.size()) > perm.len()) {
    abort_permutation_too_short();
  }
  return Circ(std::move(instrs), perm);
}

Circ Circ::from_instrs(Instrs instrs) {
  // Computed in its own statement because the move below empties instrs.
  const Permutation p = Permutation::identity(qubit_span(instrs.data(), instrs.size()));
  return Circ(std::move(instrs), p);
}

Instr32 Circ::at_wrapped(std::int64_t idx) const {
  if (instrs.empty())
    abort_with("Cannot index an empty circuit: remainder by zero (length 0, index " + std::to_string(idx) + ")");
  const auto len = static_cast<std::int64_t>(instrs.size());
  // The remainder takes the sign of idx, so -1 with length 3 gives -1 and is lifted to 2. The
  // empty check above must come first, as a remainder by zero is undefined.
  std::int64_t pos = idx % len;
  if (pos < 0) pos += len;
  return instrs[static_cast<std::size_t>(pos)];
}

Circ Circ::shrink() const { return Circ(instrs, shrunk_perm(instrs.data(), instrs.size(), perm)); }

Circ Circ::normal_form() const {
  Circ out = *this;
  normal_form_in_place(out.instrs.data(), out.instrs.size());
  return out;
}

Circ Circ::permut(Permutation p) const {
  Circ out;
  permut_into(p, out);
  return out;
}

void Circ::permut_into(Permutation p, Circ& out) const {
  const auto [pp, own] = pad_to_common_length(p, perm);
  out.instrs.clear();
  out.instrs.reserve(instrs.size());
  append_relabelled(out.instrs, instrs.data(), instrs.data() + instrs.size(), pp);
  // Conjugation renames both ends of each move: if own sends x to y, the result sends pp[x] to
  // pp[y]. With p = (2 0 1) and perm = (1 0 2), the exchange of 0 and 1 becomes one of 2 and 0,
  // giving (2 1 0).
  out.perm = pp.compose(own).compose(pp.inverse());
  if (qubit_span(out.instrs.data(), out.instrs.size()) > out.perm.len()) abort_permutation_too_short();
}

Circ Circ::rotate(std::int64_t n) const {
  if (n == 0) return *this;
  const std::size_t len = instrs.size();
  const auto slen = static_cast<std::int64_t>(len);
  const Instr32* base = instrs.data();
  Instrs out;
  out.reserve(len);
  if (n > 0) {
    if (n > slen) rotation_out_of_range(n, len);
    const auto k = static_cast<std::size_t>(n);
    out.insert(out.end(), base + k, base + len);
    // Instructions moved to the end would act after the permutation, but must be stored before it,
    // so each wire is traced back. With perm (1 2 0), h(0) becomes h(2), whose content perm then
    // carries to wire 0.
    append_relabelled(out, base, base + k, perm.inverse());
  } else {
    // n >= -2^63 and len is small, so the sum cannot overflow.
    const std::int64_t start = slen + n;
    if (start < 0) rotation_out_of_range(start, len);
    const auto k = static_cast<std::size_t>(start);
    // The reverse crossing: with perm (1 2 0), h(2) moved to the front becomes h(0), which undoes
    // the positive rotation.
    append_relabelled(out, base + k, base + len, perm);
    out.insert(out.end(), base, base + k);
  }
  return make(std::move(out), perm);
}

Circ Circ::inverse() const {
  Circ out;
  inverse_into(out);
  return out;
}

void Circ::inverse_into(Circ& out) const {
  out.instrs.clear();
  out.instrs.reserve(instrs.size());
  for (auto it = instrs.rbegin(); it != instrs.rend(); ++it) {
    // The true inverse starts with the inverse permutation. Storing that permutation last instead
    // means each adjoint gate acts on perm[x] in place of x.
    out.instrs.push_back(it->relabel(perm).with_gate(gate_adjoint(it->gate())));
  }
  out.perm = perm.inverse();
  if (qubit_span(out.instrs.data(), out.instrs.size()) > out.perm.len()) abort_permutation_too_short();
}

Circ Circ::concat(const Circ& d) const {
  Circ out;
  concat_into(d, out);
  return out;
}

void Circ::concat_into(const Circ& d, Circ& out) const {
  const auto [a, b] = pad_to_common_length(perm, d.perm);
  out.instrs.clear();
  out.instrs.reserve(instrs.size() + d.instrs.size());
  out.instrs.insert(out.instrs.end(), instrs.begin(), instrs.end());
  // d acts on wires that perm has already moved, so its qubits are traced back through the
  // inverse. After (1 0), an h(0) in d acts on the content that was on wire 1 and is stored as
  // h(1).
  append_relabelled(out.instrs, d.instrs.data(), d.instrs.data() + d.instrs.size(), a.inverse());
  out.perm = b.compose(a);
  if (qubit_span(out.instrs.data(), out.instrs.size()) > out.perm.len()) abort_permutation_too_short();
}

Circ Circ::remove_swaps() const {
  const unsigned n = perm.checked_len();
  // map[q] is the output wire that holds what the input circuit has on wire q at this point. A
  // swap only updates the map; later instructions are redirected through it.
  std::uint8_t map[8];
  for (unsigned i = 0; i < 8; ++i) map[i] = static_cast<std::uint8_t>(i);
  const Gate16 swap_id = gates::swap();
  Instrs out;
  out.reserve(instrs.size());
  for (const Instr32 x : instrs) {
    const std::uint8_t q0 = x.q0();
    const std::uint8_t q1 = x.q1();
    if (x.gate() == swap_id) {
      if (!present(q0) || !present(q1)) abort_with("Index out of bounds");
      check_index(q0, n, "qubit");
      check_index(q1, n, "qubit");
      std::swap(map[q0], map[q1]);
      continue;
    }
    std::uint8_t r0 = EMPTY_QUBIT;
    std::uint8_t r1 = EMPTY_QUBIT;
    if (present(q0)) {
      check_index(q0, n, "qubit");
      r0 = map[q0];
    }
    if (present(q1)) {
      check_index(q1, n, "qubit");
      r1 = map[q1];
    }
    out.push_back(Instr32(x.gate(), r0, r1));
  }
  // The swaps touch only indices below n, so the first n entries remain a permutation of 0 to n -
  // 1.
  const Permutation m = Permutation::from_values(std::span<const std::uint8_t>(map, n));
  // Output wire map[q] has to end at perm[q], hence the inverse first and then perm. swap(0, 1)
  // h(0) with the identity becomes h(1) with (1 0).
  return make(std::move(out), perm.compose(m.inverse()));
}

Circ::Instrs Circ::instrs_with_swaps() const {
  Instrs out = instrs;
  const Gate16 swap_id = gates::swap();
  // The swaps come after all instructions, so those need no relabelling.
  for (const auto& [lo, hi] : perm.swap_decomposition()) out.push_back(Instr32(swap_id, lo, hi));
  return out;
}

std::span<const Instr32> swap_free_view(const Circ& c, Circ& keep, Permutation& perm) {
  const Gate16 swap = gates::swap();
  bool plain = true;
  for (const Instr32 x : c.instrs) plain = plain && x.gate() != swap;
  if (plain) {
    const unsigned span = qubit_span(c.instrs.data(), c.instrs.size());
    const Permutation p = c.instrs.empty() ? c.perm : shrink_to_span(span, c.perm);
    // A word with stray bits would come out of remove_swaps rebuilt.
    if (p.len() <= 8 && p == Permutation::compose_n(p, Permutation::identity(p.len()), p.len()) && span <= p.len()) {
      bool present_ok = true;
      // An instruction with only its second qubit present is sent down the slower path below.
      for (const Instr32 x : c.instrs) present_ok = present_ok && (x.q0() != EMPTY_QUBIT || x.q1() == EMPTY_QUBIT);
      if (present_ok) {
        perm = p;
        return {c.instrs.data(), c.instrs.size()};
      }
    }
  }
  keep = c.shrink().remove_swaps();
  perm = keep.perm;
  return {keep.instrs.data(), keep.instrs.size()};
}

namespace {

// The exhaustive search shared by both canonical forms. Two buffers of sort
// words are reused for all n! candidates (s has passed make() with at most 8
// qubits); a candidate's shrunk permutation is only computed when its
// instructions do not already lose.
template <bool kTieOnPerm>
Permutation canonical_search(const Circ& c, Circ& result) {
  Circ keep;
  Permutation own;
  const std::span<const Instr32> si = swap_free_view(c, keep, own);
  if (si.empty()) {
    result.instrs.clear();
    result.perm = own;
    return Permutation();
  }
  const std::size_t len = si.size();
  const std::vector<Permutation>& perms = all_permutations(own.len());

  // On the stack for the short circuits of the hot paths.
  constexpr std::size_t kInline = 64;
  std::uint64_t inline_words[2][kInline];
  WordParts inline_parts[kInline];
  std::vector<std::uint64_t> heap_words;
  std::vector<WordParts> heap_parts;
  std::uint64_t* best = inline_words[0];
  std::uint64_t* cand = inline_words[1];
  WordParts* parts = inline_parts;
  // Both word buffers share one allocation, and the vectors must not be resized once these
  // pointers are taken.
  if (len > kInline) {
    heap_words.resize(2 * len);
    heap_parts.resize(len);
    best = heap_words.data();
    cand = best + len;
    parts = heap_parts.data();
  }
  for (std::size_t i = 0; i < len; ++i) parts[i] = WordParts(si[i]);
  Permutation best_perm;
  Permutation best_p;
  unsigned best_span = 0;
  bool have = false;
  InterruptBudget interrupt;  // Ctrl-C by work done: n! candidates of len each
  for (const Permutation p : perms) {
    interrupt.spend(len);
    const WordRelabel relabel(p);
    for (std::size_t i = 0; i < len; ++i) cand[i] = relabel(parts[i]);
    normal_form_words(cand, len);
    // The first candidate counts as smaller, so best is not read before it has been filled.
    const auto order = have ? compare_words(cand, best, len) : std::strong_ordering::less;
    if (order > 0) continue;
    // The same conjugation as in permut_into; p already has own's length, so no padding is needed.
    const Permutation moved = p.compose(own).compose(p.inverse());
    if (order == 0) {
      // Same instructions, so the same span as the best.
      const Permutation cp = shrink_to_span(best_span, moved);
      if (cp > best_perm) continue;
      // Several relabellings can give the same circuit. Only the variant that reports p settles
      // such ties by the smaller word, which makes the answer independent of the enumeration
      // order.
      if (cp == best_perm && (!kTieOnPerm || p.raw() >= best_p.raw())) continue;
      best_perm = cp;
      best_p = p;
      continue;
    }
    // Only the pointers change places; the old best becomes scratch space for the next candidate.
    std::swap(best, cand);
    best_span = word_span(best, len);
    best_perm = shrink_to_span(best_span, moved);
    best_p = p;
    have = true;
  }
  result.instrs.resize(len);
  for (std::size_t i = 0; i < len; ++i) result.instrs[i] = from_sort_word(best[i]);
  result.perm = best_perm;
  return best_p;
}

}  // namespace

Circ Circ::representative() const {
  Circ out;
  canonical_search<false>(*this, out);
  return out;
}

std::pair<Circ, Permutation> Circ::representative_with_perm() const {
  Circ out;
  const Permutation p = canonical_search<true>(*this, out);
  return {std::move(out), p};
}

Permutation Circ::representative_with_perm_into(Circ& out) const { return canonical_search<true>(*this, out); }

void Circ::hash_into(SipHasher13& h) const {
  h.write_u64(instrs.size());
  for (const Instr32 x : instrs) x.hash_into(h);
  h.write_u32(perm.raw());
}

std::uint64_t Circ::hash() const {
  SipHasher13 h;
  hash_into(h);
  return h.finish();
}

std::string circuit_text(std::string_view head, const Circ& c) {
  std::string out;
  out.reserve(head.size() + 12 * c.instrs.size() + 8 + 2 * c.perm.len());
  out += head;
  out += " { ";
  append_texts(out, c.instrs, " ");
  // Without instructions the separator is left out, giving "Circuit { () }" rather than a double
  // space.
  if (!c.instrs.empty()) out += ' ';
  out += c.perm.text();
  out += " }";
  return out;
}

std::string Circ::text() const { return circuit_text("Circuit", *this); }

std::string Circ::debug() const {
  std::string out = "Circ { instrs: [";
  append_texts(out, instrs, ", ");
  out += "], perm: ";
  out += perm.text();
  out += " }";
  return out;
}

bool operator==(const Circ& a, const Circ& b) { return a.perm == b.perm && a.instrs == b.instrs; }

std::strong_ordering operator<=>(const Circ& a, const Circ& b) {
  // Comparing the counts first also lets the key comparison below use one length for both lists.
  if (auto c = a.instrs.size() <=> b.instrs.size(); c != 0) return c;
  if (auto c = compare_instr_keys(a.instrs.data(), b.instrs.data(), a.instrs.size()); c != 0) return c;
  return a.perm <=> b.perm;
}

}  // namespace vk

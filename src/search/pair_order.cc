#include "search/pair_order.h"

#include "core/abort.h"

namespace vk {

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

}  // namespace vk

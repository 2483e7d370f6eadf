/*
 * Sorts the qubits of a state by amplitude keys and tracks which qubits share a key. order_ lists
 * the qubits class after class, and bounds_ holds the end position of each class, so class c runs
 * from bounds_[c - 1] (or 0) to bounds_[c]. refine sorts and splits one class, as_bits packs the
 * result into a permutation and a tie mask, and the mask then selects the reorderings to try from
 * a table built once.
 */
#include "state/order_info.h"

#include <algorithm>
#include <array>
#include <string>

#include "core/abort.h"
#include "core/quantize.h"

namespace vk {

// For q = 1 in a three-qubit state, b is 2 and other is 7 - 2 = 5. The state must be non-empty and
// q below its qubit count, which refine checks first.
QubitKey qubit_key(const StateVec& s, unsigned q) {
  const std::size_t len = s.len();
  const std::size_t b = std::size_t{1} << q;
  const std::size_t other = (len - 1) - b;
  return {
      {quantize_bits(s.re()[b]), quantize_bits(s.im()[b]), quantize_bits(s.re()[other]), quantize_bits(s.im()[other])}};
}

// The braces matter: bounds_{size} is one element with value size, while parentheses would make
// size zero elements.
OrderInfo::OrderInfo(std::size_t size) : order_(size), bounds_{size} {
  for (std::size_t i = 0; i < size; ++i) order_[i] = i;
}

void OrderInfo::refine(std::size_t c, const StateVec& state) {
  check_index(c, bounds_.size(), "equality class");
  const std::size_t a = c == 0 ? 0 : bounds_[c - 1];
  const std::size_t b = bounds_[c];
  const unsigned n = state.nqubits();
  for (std::size_t j = a; j < b; ++j) check_index(order_[j], state.len() > 0 ? n : 0, "qubit");
  auto key_of = [&](std::uint64_t q) { return qubit_key(state, static_cast<unsigned>(q)); };
  const auto first = order_.begin() + static_cast<std::ptrdiff_t>(a);
  const auto last = order_.begin() + static_cast<std::ptrdiff_t>(b);
  // Both branches are stable, so tied qubits keep their earlier relative order whichever one runs.
  if (b - a <= 20) {
    for (auto i = first; i != last; ++i) {
      const std::uint64_t x = *i;
      const QubitKey kx = key_of(x);
      auto j = i;
      while (j != first && key_less(kx, key_of(*(j - 1)))) {
        *j = *(j - 1);
        --j;
      }
      *j = x;
    }
  } else {
    std::stable_sort(first, last, [&](std::uint64_t x, std::uint64_t y) { return key_less(key_of(x), key_of(y)); });
  }
  // Each cut goes in before the class's old end, and c then moves on so cuts stay ascending: {3}
  // with cuts at 1 and 2 becomes {1, 3}, then {1, 2, 3}.
  for (std::size_t j = a + 1; j < b; ++j) {
    if (!(key_of(order_[j]) == key_of(order_[j - 1]))) {
      bounds_.insert(bounds_.begin() + static_cast<std::ptrdiff_t>(c), j);
      ++c;
    }
  }
}

std::pair<Permutation, std::uint64_t> OrderInfo::as_bits() const {
  const std::size_t s = order_.size();
  check_permutation_length(s);
  std::uint8_t entries[kMaxQubits];
  for (std::size_t k = 0; k < s; ++k) entries[k] = static_cast<std::uint8_t>(order_[k] & 7);
  // Bounds {2, 3} with s = 3 start from 0b110; clearing bit 2 leaves 0b010, returned as 1:
  // positions 0 and 1 tie.
  std::uint64_t mask = s >= 2 ? ((std::uint64_t{1} << s) - 2) : 0;  // bits 1..s-1
  for (std::uint64_t e : bounds_)
    if (e < 64) mask &= ~(std::uint64_t{1} << e);
  return {Permutation::pack(entries, static_cast<unsigned>(s)), mask >> 1};
}

bool OrderInfo::has_eq() const { return first_eqclass().has_value(); }

// The search includes class idx itself.
std::optional<std::size_t> OrderInfo::first_eqclass_after(std::size_t idx) const {
  for (std::size_t c = idx; c < bounds_.size(); ++c) {
    const std::size_t a = c == 0 ? 0 : bounds_[c - 1];
    if (bounds_[c] - a > 1) return c;
  }
  return std::nullopt;
}

std::pair<std::span<const Permutation>, Permutation> OrderInfo::tie_candidates() const {
  const auto [perm, mask] = as_bits();
  return {tie_table_entry(mask), perm};
}

Permutation state_order(const StateVec& state) {
  OrderInfo info(state.nqubits());
  info.refine(0, state);
  return info.as_bits().first;
}

std::span<const Permutation> tie_table_entry(std::uint64_t t) {
  static const std::array<std::vector<Permutation>, 16> table = [] {
    std::array<std::vector<Permutation>, 16> tab;
    for (unsigned m = 0; m < 16; ++m) {
      unsigned cls[5];
      cls[0] = 0;
      // A set bit joins position k to the class before it: m = 5 gives classes 0, 0, 1, 1, 2 and
      // so four permutations.
      for (unsigned k = 1; k < 5; ++k) cls[k] = ((m >> (k - 1)) & 1u) ? cls[k - 1] : cls[k - 1] + 1;
      for (Permutation p : all_permutations(5)) {
        bool keeps = true;
        for (unsigned x = 0; x < 5; ++x) keeps = keeps && cls[p[x]] == cls[x];
        if (keeps) tab[m].push_back(p);
      }
    }
    return tab;
  }();
  check_index(t, table.size(), "tie table");
  return table[t];
}

}  // namespace vk

// Canonical qubit order of a state: qubits sorted by a key read from four
// amplitudes, with the groups of qubits the state cannot tell apart (equality
// classes). Ties are resolved by trying every reordering within the classes,
// taken from the process-wide tie table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "groups/permutation.h"
#include "state/state_vec.h"

namespace vk {

// Key of qubit q: quantised re and im of the amplitude where only q is set, then
// of the amplitude where every qubit but q is set. Compared lexicographically as
// unsigned bit patterns, so negative values sort after non-negative ones.
struct QubitKey {
  std::uint64_t v[4];
  friend bool operator==(const QubitKey&, const QubitKey&) = default;
};

inline bool key_less(const QubitKey& a, const QubitKey& b) {
  for (int i = 0; i < 4; ++i)
    if (a.v[i] != b.v[i]) return a.v[i] < b.v[i];
  return false;
}

QubitKey qubit_key(const StateVec& s, unsigned q);

// Stable insertion sort of qubits 0..n-1 by key into order[0..n-1]; returns the
// tie mask (bit k-1 set when positions k-1 and k hold equal keys).
inline std::uint64_t order_by_keys(const QubitKey* keys, unsigned n, std::uint8_t* order) {
  for (unsigned i = 0; i < n; ++i) {
    const auto x = static_cast<std::uint8_t>(i);
    unsigned j = i;
    while (j > 0 && key_less(keys[x], keys[order[j - 1]])) {
      order[j] = order[j - 1];
      --j;
    }
    order[j] = x;
  }
  std::uint64_t mask = 0;
  for (unsigned k = 1; k < n; ++k)
    if (keys[order[k - 1]] == keys[order[k]]) mask |= std::uint64_t{1} << (k - 1);
  return mask;
}

class OrderInfo {
 public:
  friend struct OrderInfoPeer;  // the tests' view of the internals (state/testing.h)

  // One class holding qubits 0..size-1 in index order.
  explicit OrderInfo(std::size_t size);

  // Stable-sorts class c by qubit key and splits it into runs of equal keys.
  void refine(std::size_t c, const StateVec& state);

  // (order permutation, tie mask). At most 8 qubits.
  std::pair<Permutation, std::uint64_t> as_bits() const;
  bool has_eq() const;
  std::optional<std::size_t> first_eqclass() const { return first_eqclass_after(0); }
  std::optional<std::size_t> first_eqclass_after(std::size_t idx) const;
  // The tie-table entry of the tie mask (length-5 permutations) and the order
  // permutation. A tie mask of 16 or more has no entry and aborts.
  std::pair<std::span<const Permutation>, Permutation> tie_candidates() const;

  const std::vector<std::uint64_t>& order() const { return order_; }

 private:
  std::vector<std::uint64_t> order_;
  std::vector<std::uint64_t> bounds_;
};

// OrderInfo(n), refine(0, state), then the order permutation of as_bits.
Permutation state_order(const StateVec& state);

// The permutations of length 5 that keep every class of the 4-bit tie mask t in
// place, in all_permutations(5) order. t must be below 16 (index-out-of-range
// abort otherwise).
std::span<const Permutation> tie_table_entry(std::uint64_t t);

}  // namespace vk

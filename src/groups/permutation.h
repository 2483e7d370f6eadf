// Qubit relabellings of at most 8 qubits packed into one 32-bit word: entry i in
// bits 3i..3i+2 (the wire to which the content of wire i moves), the length in
// bits 24..27. Plain value: copied, compared and hashed as the word.
#pragma once

#include <compare>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace vk {

class Permutation {
 public:
  constexpr Permutation() = default;
  static constexpr Permutation from_raw(std::uint32_t raw) { Permutation p; p.raw_ = raw; return p; }

  // Fails with "Permutation length must be less than or equal to 8" for n > 8.
  static Permutation identity(unsigned n);
  // Checks each value in order: bound (< 8), then distinctness.
  static Permutation from_values(std::span<const std::uint8_t> values);
  static Permutation from_partial(unsigned n, std::span<const std::uint8_t> values);

  constexpr std::uint32_t raw() const { return raw_; }
  constexpr unsigned len() const { return (raw_ >> 24) & 0xF; }
  // len(), aborting with the length message for a word that claims more than 8.
  unsigned checked_len() const;
  // Checked access: index >= 8 fails with "assertion failed: idx < 8".
  std::uint8_t get(unsigned i) const;
  // Unchecked access for hot loops; i must be below 8.
  constexpr std::uint8_t operator[](unsigned i) const { return (raw_ >> (3 * i)) & 7; }

  // compose(a, b)[i] = a[b[i]]: b first, then a. Lengths must match, else
  // "assertion failed: self.len() == other.len()".
  Permutation compose(Permutation b) const;
  Permutation inverse() const;
  // First m entries (m below the length), rebuilt through from_values.
  Permutation prefix(unsigned m) const;
  bool is_identity() const;

  // Transpositions (lo, hi) whose application in order has the effect of this.
  std::vector<std::pair<std::uint8_t, std::uint8_t>> swap_decomposition() const;
  // "(1 0 2)", "()" for the empty permutation.
  std::string text() const;
  std::vector<std::uint8_t> values() const;

  friend constexpr bool operator==(Permutation a, Permutation b) { return a.raw_ == b.raw_; }
  friend constexpr std::strong_ordering operator<=>(Permutation a, Permutation b) { return a.raw_ <=> b.raw_; }

 private:
  std::uint32_t raw_ = 0;
};

// Extends the shorter of the two with fixed points up to the longer length.
std::pair<Permutation, Permutation> pad_to_common_length(Permutation a, Permutation b);

// Every permutation of length n (0..8) in Heap's order, built once per process.
const std::vector<Permutation>& all_permutations(unsigned n);

// The comparator network used by swap_decomposition for length n.
std::span<const std::pair<std::uint8_t, std::uint8_t>> sorting_network(unsigned n);

}  // namespace vk

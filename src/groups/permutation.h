// Qubit relabellings of at most 8 qubits packed into one 32-bit word: entry i in
// bits 3i..3i+2 (the wire to which the content of wire i moves), the length in
// bits 24..27. Plain value: copied, compared and hashed as the word.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace vk {

// A permutation has at most 8 entries, so circuits, states and collections
// cover at most 8 qubits.
inline constexpr unsigned kMaxQubits = 8;

// "Permutation length must be less than or equal to 8"
[[noreturn]] void abort_permutation_too_long();
inline void check_permutation_length(std::size_t n) {
  if (n > kMaxQubits) [[unlikely]]
    abort_permutation_too_long();
}
// "Permutation length must be greater than the max qubit index." (a circuit
// uses a qubit its permutation does not cover)
[[noreturn]] void abort_permutation_too_short();

class Permutation {
 public:
  constexpr Permutation() = default;
  static constexpr Permutation from_raw(std::uint32_t raw) {
    Permutation p;
    p.raw_ = raw;
    return p;
  }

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

  // Unchecked forms for hot loops, on n entries the caller has checked (n at
  // most 8, entries below 8); entries are masked to their 3 bits.
  // The word of the entries e[0..n).
  static constexpr Permutation pack(const std::uint8_t* e, unsigned n) {
    std::uint32_t raw = n << 24;
    for (unsigned i = 0; i < n; ++i) raw |= std::uint32_t{e[i] & 7u} << (3 * i);
    return from_raw(raw);
  }
  // The word of the inverse of the entries e[0..n), written entry by entry,
  // a later one overwriting (as inverse does for a word with repeated entries).
  static constexpr Permutation pack_inverse(const std::uint8_t* e, unsigned n) {
    std::uint32_t raw = n << 24;
    for (unsigned i = 0; i < n; ++i) {
      const unsigned at = 3 * (e[i] & 7u);
      raw = (raw & ~(7u << at)) | (i << at);
    }
    return from_raw(raw);
  }
  // compose and inverse of words of n entries, without their checks.
  static constexpr Permutation compose_n(Permutation a, Permutation b, unsigned n) {
    std::uint32_t raw = n << 24;
    for (unsigned i = 0; i < n; ++i) raw |= std::uint32_t{a[b[i]]} << (3 * i);
    return from_raw(raw);
  }
  static constexpr Permutation inverse_n(Permutation p, unsigned n) {
    std::uint8_t e[kMaxQubits] = {};
    for (unsigned i = 0; i < n; ++i) e[i] = p[i];
    return pack_inverse(e, n);
  }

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

// dest[i] for every basis index i below 2^n: the index with bit p[j] set for
// every set bit j of i (where i goes when the content of qubit j moves to
// p[j]). Unchecked: n at most 8 and entries below n. N > 0 fixes n = N at
// compile time, so every entry is a constant selection of bits with no loads
// of earlier entries.
template <int N = 0, class Index>
inline void index_map(const std::uint8_t* p, unsigned n, Index* dest) {
  if constexpr (N > 0) {
    Index bit[N];
    for (unsigned j = 0; j < N; ++j) bit[j] = static_cast<Index>(Index{1} << p[j]);
    for (std::size_t i = 0; i < (std::size_t{1} << N); ++i) {
      Index d = 0;
      for (unsigned j = 0; j < N; ++j)
        if ((i >> j) & 1u) d = static_cast<Index>(d | bit[j]);
      dest[i] = d;
    }
  } else {
    dest[0] = 0;
    // Indices below 2^(j+1) with bit j set extend those below 2^j.
    for (unsigned j = 0; j < n; ++j) {
      const std::size_t half = std::size_t{1} << j;
      const auto bit = static_cast<Index>(Index{1} << p[j]);
      for (std::size_t i = 0; i < half; ++i) dest[half + i] = static_cast<Index>(dest[i] | bit);
    }
  }
}

// The comparator network used by swap_decomposition for length n.
std::span<const std::pair<std::uint8_t, std::uint8_t>> sorting_network(unsigned n);

}  // namespace vk

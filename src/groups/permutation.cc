/*
 * Builds, combines and takes apart permutations held as packed words. The factories start from a
 * zero word, place entries through with_entry and finish with with_len; operations on an existing
 * word check its length before looping over it. Fixed comparator networks turn a permutation into
 * swaps, and a table filled on first use lists all permutations of each length.
 */
#include "groups/permutation.h"

#include <array>

#include "core/abort.h"

namespace vk {
namespace {

constexpr unsigned kMaxLen = kMaxQubits;

// Clears the 3-bit field before setting it, so an entry can be written twice. i must be below 8: i
// = 8 would give shift 24 and overwrite the length bits.
constexpr std::uint32_t with_entry(std::uint32_t raw, unsigned i, unsigned v) {
  const unsigned shift = 3 * i;
  return (raw & ~(7u << shift)) | ((v & 7u) << shift);
}

constexpr std::uint32_t with_len(std::uint32_t raw, unsigned n) { return (raw & ~(0xFu << 24)) | (n << 24); }

[[noreturn]] void fail_length() { abort_permutation_too_long(); }

using Pair = std::pair<std::uint8_t, std::uint8_t>;

// Comparator networks per length; the order of comparators decides which swaps
// are emitted, so it is fixed data.
// clang-format off
constexpr Pair kNet2[] = {{0, 1}};
constexpr Pair kNet3[] = {{0, 2}, {0, 1}, {1, 2}};
constexpr Pair kNet4[] = {{0, 2}, {1, 3}, {0, 1}, {2, 3}, {1, 2}};
constexpr Pair kNet5[] = {{0, 3}, {1, 4}, {0, 2}, {1, 3}, {0, 1}, {2, 4}, {1, 2}, {3, 4}, {2, 3}};
constexpr Pair kNet6[] = {{0, 5}, {1, 3}, {2, 4}, {1, 2}, {3, 4}, {0, 3},
                          {2, 5}, {0, 1}, {2, 3}, {4, 5}, {1, 2}, {3, 4}};
constexpr Pair kNet7[] = {{0, 6}, {2, 3}, {4, 5}, {0, 2}, {1, 4}, {3, 6}, {0, 1}, {2, 5},
                          {3, 4}, {1, 2}, {4, 6}, {2, 3}, {4, 5}, {1, 2}, {3, 4}, {5, 6}};
constexpr Pair kNet8[] = {{0, 2}, {1, 3}, {4, 6}, {5, 7}, {0, 4}, {1, 5}, {2, 6},
                          {3, 7}, {0, 1}, {2, 3}, {4, 5}, {6, 7}, {2, 4}, {3, 5},
                          {1, 4}, {3, 6}, {1, 2}, {3, 4}, {5, 6}};
// clang-format on

// Heap's algorithm in its iterative form; the emission order is the order in
// which every search over relabellings visits them.
std::vector<Permutation> heap_order(unsigned n) {
  std::array<std::uint8_t, kMaxLen> d{};
  for (unsigned i = 0; i < n; ++i) d[i] = static_cast<std::uint8_t>(i);
  // c[k] counts the swaps made into position k + 1 since level k was last reset. Once it exceeds k
  // the level is used up, is reset, and the next one advances; a swap returns to level 0. For n =
  // 3 the order is (0 1 2), (1 0 2), (2 0 1), (0 2 1), (1 2 0), (2 1 0).
  std::array<unsigned, kMaxLen> c{};
  std::vector<Permutation> out;
  auto emit = [&] { out.push_back(Permutation::from_values(std::span(d.data(), n))); };
  // The starting order counts as the first result, so lengths 0 and 1 yield one permutation
  // without entering the loop.
  emit();
  unsigned k = 0;
  while (k + 1 < n) {
    if (c[k] <= k) {
      const unsigned j = (k % 2 == 0) ? c[k] : 0;
      std::swap(d[j], d[k + 1]);
      ++c[k];
      k = 0;
      emit();
    } else {
      c[k] = 0;
      ++k;
    }
  }
  return out;
}

}  // namespace

void abort_permutation_too_long() { abort_with("Permutation length must be less than or equal to 8"); }
void abort_permutation_too_short() { abort_with("Permutation length must be greater than the max qubit index."); }

Permutation Permutation::identity(unsigned n) {
  if (n > kMaxLen) fail_length();
  std::uint32_t raw = 0;
  for (unsigned i = 0; i < n; ++i) raw = with_entry(raw, i, i);
  return from_raw(with_len(raw, n));
}

Permutation Permutation::from_values(std::span<const std::uint8_t> values) {
  std::uint32_t raw = 0;
  // One bit per value already used. Since values must be distinct and below 8, a ninth value fails
  // one of the two checks, and n cannot pass 8 without a separate length test.
  unsigned seen = 0;
  unsigned n = 0;
  for (const std::uint8_t v : values) {
    if (v >= kMaxLen) abort_with("Permutation values must be less than 8");
    if (seen & (1u << v)) abort_with("Permutation values must be unique");
    seen |= 1u << v;
    raw = with_entry(raw, n, v);
    ++n;
  }
  return from_raw(with_len(raw, n));
}

// Takes the given values first, then fills each remaining position with its own index if free,
// else with the smallest free value. For n = 3 and {2} this gives (2 1 0). Given values beyond the
// first n are not read.
Permutation Permutation::from_partial(unsigned n, std::span<const std::uint8_t> values) {
  if (n > kMaxLen) fail_length();
  std::uint32_t raw = 0;
  unsigned used = 0;
  std::size_t next = 0;
  for (unsigned i = 0; i < n; ++i) {
    unsigned v;
    if (next < values.size()) {
      v = values[next++];
      if (v >= kMaxLen) abort_with("Permutation values must be less than 8");
    } else if (!(used & (1u << i))) {
      v = i;
    } else {
      // At most i < 8 values are placed, so a free value below 8 exists.
      v = 0;
      while (used & (1u << v)) ++v;
    }
    if (used & (1u << v)) abort_with("Permutation values must be unique");
    used |= 1u << v;
    raw = with_entry(raw, i, v);
  }
  return from_raw(with_len(raw, n));
}

// A stored word (from a file) may claim a length above 8; every loop over the
// entries goes through this check so no shift ever leaves the 32-bit word.
unsigned Permutation::checked_len() const {
  const unsigned n = len();
  if (n > kMaxLen) [[unlikely]]
    fail_length();
  return n;
}

// The bound is the word's capacity, not len(), so an index between the two reads a field past the
// last entry instead of aborting.
std::uint8_t Permutation::get(unsigned i) const {
  if (i >= kMaxLen) abort_with("assertion failed: idx < 8");
  return (*this)[i];
}

Permutation Permutation::compose(Permutation b) const {
  if (len() != b.len()) abort_with("assertion failed: self.len() == other.len()");
  // The lengths are equal by now, so checking one covers both. With (1 2 0) and b = (1 0 2) the
  // entries are a[1], a[0], a[2], giving (2 1 0).
  const unsigned n = checked_len();
  std::uint32_t raw = 0;
  for (unsigned i = 0; i < n; ++i) raw = with_entry(raw, i, (*this)[b[i]]);
  return from_raw(with_len(raw, n));
}

Permutation Permutation::inverse() const {
  const unsigned n = checked_len();
  std::uint32_t raw = 0;
  // Entry i is written at the position it maps to: (1 2 0) becomes (2 0 1). If entries repeat, the
  // later i wins and positions not hit stay 0.
  for (unsigned i = 0; i < n; ++i) raw = with_entry(raw, (*this)[i], i);
  return from_raw(with_len(raw, n));
}

Permutation Permutation::prefix(unsigned m) const {
  if (m > checked_len()) abort_with("assertion failed: m <= self.len()");
  std::array<std::uint8_t, kMaxLen> v{};
  for (unsigned i = 0; i < m; ++i) v[i] = (*this)[i];
  // The kept entries may be m or larger: the first two of (2 0 1) give (2 0), which from_values
  // accepts because it tests against 8 and for repeats.
  return from_values(std::span(v.data(), m));
}

bool Permutation::is_identity() const {
  const unsigned n = checked_len();
  for (unsigned i = 0; i < n; ++i) {
    if ((*this)[i] != i) return false;
  }
  return true;
}

std::vector<std::pair<std::uint8_t, std::uint8_t>> Permutation::swap_decomposition() const {
  std::array<std::uint8_t, kMaxLen> w{};
  // Copying all 8 fields stays inside the word whatever length it claims; sorting_network below
  // aborts on a length above 8.
  for (unsigned i = 0; i < kMaxLen; ++i) w[i] = (*this)[i];
  std::vector<std::pair<std::uint8_t, std::uint8_t>> out;
  // Sorts the entries and records the exchanges made. (1 2 0) swaps wires 0 and 2 to reach (0 2
  // 1), then 1 and 2, so the result is {0, 2}, {1, 2}.
  for (const auto& [lo, hi] : sorting_network(len())) {
    if (w[lo] > w[hi]) {
      std::swap(w[lo], w[hi]);
      out.emplace_back(lo, hi);
    }
  }
  return out;
}

std::string Permutation::text() const {
  std::string s = "(";
  for (unsigned i = 0, n = checked_len(); i < n; ++i) {
    if (i) s += ' ';
    s += std::to_string((*this)[i]);
  }
  s += ')';
  return s;
}

std::vector<std::uint8_t> Permutation::values() const {
  std::vector<std::uint8_t> v(checked_len());
  for (unsigned i = 0; i < v.size(); ++i) v[i] = (*this)[i];
  return v;
}

std::pair<Permutation, Permutation> pad_to_common_length(Permutation a, Permutation b) {
  auto pad = [](Permutation p, unsigned n) {
    std::uint32_t raw = p.raw();
    for (unsigned i = p.len(); i < n; ++i) raw = with_entry(raw, i, i);
    return Permutation::from_raw(with_len(raw, n));
  };
  // Called for the abort alone. It must precede padding, where a claimed length above 8 would push
  // entry writes into the length bits.
  a.checked_len();
  b.checked_len();
  if (a.len() < b.len()) return {pad(a, b.len()), b};
  if (b.len() < a.len()) return {a, pad(b, a.len())};
  return {a, b};
}

const std::vector<Permutation>& all_permutations(unsigned n) {
  if (n > kMaxLen) fail_length();
  // Built once under the static-initialisation guard; read without locking after.
  static const std::array<std::vector<Permutation>, kMaxLen + 1> table = [] {
    std::array<std::vector<Permutation>, kMaxLen + 1> t;
    // The first call fills all nine lengths whatever n is, including the 40320 permutations of
    // length 8. Later calls return references into the same table, which stay valid.
    for (unsigned k = 0; k <= kMaxLen; ++k) t[k] = heap_order(k);
    return t;
  }();
  return table[n];
}

std::span<const std::pair<std::uint8_t, std::uint8_t>> sorting_network(unsigned n) {
  // Lengths 0 and 1 need no comparators and give an empty span; the others view static arrays, so
  // callers may keep the span.
  switch (n) {
    case 0:
    case 1: return {};
    case 2: return kNet2;
    case 3: return kNet3;
    case 4: return kNet4;
    case 5: return kNet5;
    case 6: return kNet6;
    case 7: return kNet7;
    case 8: return kNet8;
    default: fail_length();
  }
}

}  // namespace vk

#include "search/class_order.h"

namespace vk {
namespace detail {

void radix_sort(std::vector<ClassWord>& words, unsigned lo, unsigned hi) {
  constexpr unsigned kDigit = 11;
  constexpr std::size_t kBuckets = std::size_t{1} << kDigit;
  if (words.size() < 2 || lo >= hi) return;
  const unsigned digits = (hi - lo + kDigit - 1) / kDigit;
  auto digit = [&](std::uint64_t key, unsigned d) {
    const unsigned shift = lo + kDigit * d;
    return shift >= 64 ? 0 : (key >> shift) & (kBuckets - 1);
  };
  std::vector<std::size_t> counts(digits * kBuckets, 0);
  for (const ClassWord& w : words) {
    for (unsigned d = 0; d < digits; ++d) ++counts[d * kBuckets + digit(w.key, d)];
  }
  std::vector<ClassWord> other;
  for (unsigned d = 0; d < digits; ++d) {
    std::size_t* c = counts.data() + d * kBuckets;
    if (std::find(c, c + kBuckets, words.size()) != c + kBuckets) continue;
    std::size_t at = 0;
    for (std::size_t b = 0; b < kBuckets; ++b) {
      const std::size_t k = c[b];
      c[b] = at;
      at += k;
    }
    other.resize(words.size());
    for (const ClassWord& w : words) other[c[digit(w.key, d)]++] = w;
    words.swap(other);
  }
}

}  // namespace detail

void sort_classes(std::vector<ECC>& classes) {
  using namespace detail;
  std::vector<std::uint8_t> arities;
  unsigned n = 0;
  for (const ECC& c : classes) {
    if (c.circuits.empty()) continue;
    for (const Instr32 x : c.circuits[0].instrs) {
      note_arity(arities, x);
      for (const std::uint8_t q : {x.q0(), x.q1()}) {
        if (q != EMPTY_QUBIT) n = std::max(n, q + 1u);
      }
    }
  }
  ClassKeys keys(n, arities);
  ClassKeys::Notes notes;
  std::vector<ClassWord> words(classes.size());
  for (std::size_t k = 0; k < classes.size(); ++k) words[k] = {keys.key(first_of(classes[k]), notes), k};
  keys.note(notes);
  sort_in_class_order(words, keys, [&](const ClassWord& w) { return classes[w.index]; });
  std::vector<ECC> out;
  out.reserve(classes.size());
  for (const ClassWord& w : words) out.push_back(std::move(classes[w.index]));
  classes = std::move(out);
}

}  // namespace vk

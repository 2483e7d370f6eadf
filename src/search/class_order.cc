#include "search/class_order.h"

#include <tbb/parallel_for.h>

namespace vk {
namespace detail {

void radix_sort(PodArray<ClassWord>& words, unsigned lo, unsigned hi) {
  constexpr unsigned kDigit = 11;
  constexpr std::size_t kBuckets = std::size_t{1} << kDigit;
  // Pieces of at least this many words, at most kMaxPieces of them.
  constexpr std::size_t kMinPiece = std::size_t{1} << 16, kMaxPieces = 64;
  const std::size_t n = words.size();
  if (n < 2 || lo >= hi) return;
  const std::size_t pieces = std::clamp<std::size_t>(n / kMinPiece, 1, kMaxPieces);
  const std::size_t piece = (n + pieces - 1) / pieces;
  auto over_pieces = [&](auto&& body) {
    if (pieces == 1) {
      body(0);
      return;
    }
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, pieces, 1), [&](const tbb::blocked_range<std::size_t>& r) {
      for (std::size_t p = r.begin(); p != r.end(); ++p) body(p);
    });
  };
  // counts[p * kBuckets + b]: words of piece p in bucket b, then where they go.
  std::vector<std::size_t> counts(pieces * kBuckets);
  PodArray<ClassWord> other;
  for (unsigned shift = lo; shift < hi && shift < 64; shift += kDigit) {
    auto digit = [shift](std::uint64_t key) { return (key >> shift) & (kBuckets - 1); };
    std::fill(counts.begin(), counts.end(), 0);
    over_pieces([&](std::size_t p) {
      std::size_t* c = counts.data() + p * kBuckets;
      const std::size_t end = std::min(n, (p + 1) * piece);
      for (std::size_t i = p * piece; i < end; ++i) ++c[digit(words[i].key)];
    });
    // A digit in which every word agrees moves nothing.
    bool one_bucket = false;
    for (std::size_t b = 0; b < kBuckets && !one_bucket; ++b) {
      std::size_t total = 0;
      for (std::size_t p = 0; p < pieces; ++p) total += counts[p * kBuckets + b];
      one_bucket = total == n;
    }
    if (one_bucket) continue;
    std::size_t at = 0;
    for (std::size_t b = 0; b < kBuckets; ++b) {
      for (std::size_t p = 0; p < pieces; ++p) {
        const std::size_t k = counts[p * kBuckets + b];
        counts[p * kBuckets + b] = at;
        at += k;
      }
    }
    other.resize_for_overwrite(n);
    over_pieces([&](std::size_t p) {
      std::size_t* c = counts.data() + p * kBuckets;
      const std::size_t end = std::min(n, (p + 1) * piece);
      for (std::size_t i = p * piece; i < end; ++i) other[c[digit(words[i].key)]++] = words[i];
    });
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
  PodArray<ClassWord> words;
  words.resize_for_overwrite(classes.size());
  for (std::size_t k = 0; k < classes.size(); ++k) words[k] = {keys.key(first_of(classes[k]), notes), k};
  keys.note(notes);
  sort_in_class_order(words, keys, [&](const ClassWord& w) { return classes[w.index]; });
  std::vector<ECC> out;
  out.reserve(classes.size());
  for (const ClassWord& w : words) out.push_back(std::move(classes[w.index]));
  classes = std::move(out);
}

}  // namespace vk

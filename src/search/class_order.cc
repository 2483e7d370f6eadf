/*
 * Puts classes in order by sorting small key-and-index words instead of the classes themselves.
 * sort_classes builds the key tables from the first circuits, keys each class, and hands the words
 * to sort_in_class_order, which runs radix_sort and then uses tie_starts to find the runs that
 * still need full comparison. Work is cut into pieces by word count alone, so thread scheduling
 * can't change the result.
 */
#include "search/class_order.h"

#include <tbb/parallel_for.h>

namespace vk {
namespace detail {

void radix_sort(PodArray<ClassWord>& words, unsigned lo, unsigned hi, PagePool* pool) {
  // Each pass reads and scatters every word: as few passes as digits of at
  // most kMaxDigit bits allow, the digits as even as they go.
  constexpr unsigned kMaxDigit = 10;
  const unsigned width = hi > lo ? std::min(hi, 64u) - std::min(lo, 64u) : 0;
  const unsigned passes = (width + kMaxDigit - 1) / kMaxDigit;
  // Rounded up so that the passes cover the width: 64 bits take 7 passes of 10 bits, the last
  // using only 4; 12 bits take 2 passes of 6.
  const unsigned digit_bits = passes == 0 ? 1 : (width + passes - 1) / passes;
  const std::size_t buckets = std::size_t{1} << digit_bits;
  // Pieces of at least this many words, at most kMaxPieces of them.
  constexpr std::size_t kMinPiece = std::size_t{1} << 16, kMaxPieces = 64;
  const std::size_t n = words.size();
  if (n < 2 || lo >= hi) return;
  // 300000 words give 4 pieces of 75000; below 131072 words there is one piece, run on the calling
  // thread.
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
  // counts[p * buckets + b]: words of piece p in bucket b, then where they go.
  std::vector<std::size_t> counts(pieces * buckets);
  PodArray<ClassWord> other;
  for (unsigned shift = lo; shift < hi && shift < 64; shift += digit_bits) {
    // The last digit may reach past hi: the bits there take no part.
    const unsigned top = std::min({hi, 64u, shift + digit_bits});
    const std::uint64_t mask = (std::uint64_t{1} << (top - shift)) - 1;
    auto digit = [shift, mask](std::uint64_t key) { return (key >> shift) & mask; };
    std::fill(counts.begin(), counts.end(), 0);
    over_pieces([&](std::size_t p) {
      std::size_t* c = counts.data() + p * buckets;
      const std::size_t end = std::min(n, (p + 1) * piece);
      for (std::size_t i = p * piece; i < end; ++i) ++c[digit(words[i].key)];
    });
    // A digit in which every word agrees moves nothing.
    bool one_bucket = false;
    for (std::size_t b = 0; b < buckets && !one_bucket; ++b) {
      std::size_t total = 0;
      for (std::size_t p = 0; p < pieces; ++p) total += counts[p * buckets + b];
      one_bucket = total == n;
    }
    if (one_bucket) continue;
    // Turns counts into start offsets, bucket by bucket and, within a bucket, piece by piece.
    // Counts of 2 and 1 in bucket 0 and 1 and 3 in bucket 1 become 0, 2, 3 and 4. Earlier pieces
    // thus land first among equal digits, the stability that later passes rely on to keep the
    // order of lower digits.
    std::size_t at = 0;
    for (std::size_t b = 0; b < buckets; ++b) {
      for (std::size_t p = 0; p < pieces; ++p) {
        const std::size_t k = counts[p * buckets + b];
        counts[p * buckets + b] = at;
        at += k;
      }
    }
    other.resize_for_overwrite(n, pool);
    over_pieces([&](std::size_t p) {
      std::size_t* c = counts.data() + p * buckets;
      const std::size_t end = std::min(n, (p + 1) * piece);
      // The offset ranges are disjoint and together fill [0, n), so pieces write without locks and
      // no slot of the uninitialised buffer is left unset.
      for (std::size_t i = p * piece; i < end; ++i) other[c[digit(words[i].key)]++] = words[i];
    });
    words.swap(other);
  }
}

std::vector<std::size_t> tie_starts(const PodArray<ClassWord>& words) {
  constexpr std::size_t kPiece = std::size_t{1} << 20;
  const std::size_t n = words.size();
  const std::size_t pieces = (n + kPiece - 1) / kPiece;
  std::vector<std::vector<std::size_t>> found(pieces);
  auto scan = [&](std::size_t p) {
    const std::size_t end = std::min(n, (p + 1) * kPiece);
    for (std::size_t k = p * kPiece; k < end && k + 1 < n; ++k) {
      // Looks at neighbours beyond the piece's edges, so a run crossing an edge is recorded once,
      // where it starts. Keys 5 5 7 9 9 9 give 0 and 3.
      if (words[k + 1].key == words[k].key && (k == 0 || words[k - 1].key != words[k].key)) found[p].push_back(k);
    }
  };
  if (pieces <= 1) {
    if (pieces == 1) scan(0);
  } else {
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, pieces, 1), [&](const tbb::blocked_range<std::size_t>& r) {
      for (std::size_t p = r.begin(); p != r.end(); ++p) scan(p);
    });
  }
  std::vector<std::size_t> starts;
  for (const std::vector<std::size_t>& f : found) starts.insert(starts.end(), f.begin(), f.end());
  return starts;
}

}  // namespace detail

void sort_classes(std::vector<ECC>& classes) {
  using namespace detail;
  std::vector<std::uint8_t> arities;
  unsigned n = 0;
  for (const ECC& c : classes) {
    // An empty class adds nothing to the tables; its key is 0.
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
  // Must precede the sort: the longest length noted sets the lowest bit sorted, and an unranked
  // instruction turns keys off.
  keys.note(notes);
  // The callback copies the class, leaving the original intact for the moves below.
  sort_in_class_order(words, keys, [&](const ClassWord& w) { return classes[w.index]; });
  std::vector<ECC> out;
  out.reserve(classes.size());
  for (const ClassWord& w : words) out.push_back(std::move(classes[w.index]));
  classes = std::move(out);
}

}  // namespace vk

// Splits one identity by many candidate subsets: the work of one rewriting
// pass before the rule table is consulted.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <absl/container/flat_hash_set.h>

#include "core/abort.h"

#include "identity/idcircuit.h"

namespace vk {

// Splits an identity by candidate subsets. The selection tests run on
// tables computed once per pass: every position's wire neighbours (as bit
// masks for the connectedness reach, and per argument slot for the entry and
// exit passes of the convexity test). Most candidate subsets of a long
// identity fail them, and those that pass go straight to the block
// extraction. When some position's neighbours cannot be read (a malformed
// identity) every subset takes split_identity, which fails exactly where the
// plain procedure fails.
class Splitter {
 public:
  // The longest identity any splitter takes: subsets are bit masks.
  static constexpr std::size_t kMaxAnyLength = 64;
  struct AnyLength {};

  // Identities of 20 or more instructions fail with the subset table's
  // index message.
  explicit Splitter(const IdentityCirc& id) : Splitter(id, (candidate_subsets(id.len()), AnyLength{})) {}
  // Identities of any length up to kMaxAnyLength, whose subsets come from
  // connected_subsets once they are too long for the table.
  Splitter(const IdentityCirc& id, AnyLength) : id_(id), wires_((check_any_length(id.len()), id)), len_(id.len()) {
    try {
      for (std::size_t p = 0; p < len_; ++p) {
        const WireLinks& f = wires_.forward(p);
        const WireLinks& b = wires_.backward(p);
        const Instr32 x = id.inner().instrs[p];
        Pos& e = pos_[p];
        e.count = static_cast<std::uint8_t>(f.size());
        for (std::size_t k = 0; k < f.size(); ++k) {
          e.fwd[k] = static_cast<std::uint8_t>(f[k]);
          e.bwd[k] = static_cast<std::uint8_t>(b[k]);
          e.nb |= (std::uint64_t{1} << f[k]) | (std::uint64_t{1} << b[k]);
          // Well-formed identities have their qubits below 8.
          e.qubit[k] = static_cast<std::uint8_t>(1u << ((k == 0 ? x.q0() : x.q1()) & 7));
        }
      }
      fast_ = true;
    } catch (const Abort&) {
      fast_ = false;
    }
  }

  static constexpr std::size_t kFilterUpTo = 2048;
  static constexpr std::size_t kMaxLen = 19;

  // The subsets of table (the candidate subsets of the identity's length, in
  // their order) that can be connected, in the same order: a superset of the
  // subsets that split. On a long identity whose wires rarely meet most
  // subsets are not connected, and growing the connected ones from single
  // positions costs less than testing every subset. Returns false, leaving the
  // caller to walk the whole table (split tests each subset anyway), when the
  // table is short or the growth turns out to cost more than the walk.
  // Only subsets of up to max_k positions are grown; table must be the
  // table's prefix of those.
  bool grow_candidates(std::span<const std::uint32_t> table, std::vector<std::uint32_t>& out,
                       std::size_t max_k = SIZE_MAX) const {
    if (!fast_ || len_ == 0 || table.size() <= kFilterUpTo) return false;
    // Neighbours in both directions: every subset whose reach from its lowest
    // position covers it is connected in this undirected sense.
    std::uint32_t und[20] = {};
    for (std::size_t p = 0; p < len_; ++p) {
      und[p] |= static_cast<std::uint32_t>(pos_[p].nb);
      for (std::uint64_t m = pos_[p].nb; m != 0; m &= m - 1) und[__builtin_ctzll(m)] |= 1u << p;
    }
    max_k = std::min({max_k, len_, len_ / 2 + 1});
    const std::size_t budget = table.size() / 4;
    // Every set grown is marked in a bit map indexed by its mask with the
    // len_ low bits reversed: that drops repeats at once, and among sets of
    // one size the descending order of that index is the table's
    // (lexicographic) order, so one scan of the map sorts them all.
    thread_local std::vector<std::uint64_t> seen(std::size_t{1} << (kMaxLen - 6), 0);
    const unsigned shift = 32 - static_cast<unsigned>(len_);
    const auto index = [shift](std::uint32_t m) { return reverse_bits(m) >> shift; };
    const std::size_t words = ((std::size_t{1} << len_) + 63) / 64;
    std::vector<std::uint32_t> level, next;
    std::size_t grown = 0;
    for (std::size_t p = 0; p < len_; ++p) level.push_back(1u << p);
    for (const std::uint32_t m : level) seen[index(m) >> 6] |= std::uint64_t{1} << (index(m) & 63);
    bool over = false;
    for (std::size_t k = 1; k < max_k && !level.empty() && !over; ++k) {
      next.clear();
      for (const std::uint32_t s : level) {
        std::uint32_t border = 0;
        for (std::uint32_t m = s; m != 0; m &= m - 1) border |= und[__builtin_ctz(m)];
        for (border &= ~s; border != 0; border &= border - 1) {
          const std::uint32_t t = s | (border & (~border + 1));
          const std::uint32_t i = index(t);
          std::uint64_t& w = seen[i >> 6];
          const std::uint64_t bit = std::uint64_t{1} << (i & 63);
          if (w & bit) continue;
          w |= bit;
          next.push_back(t);
        }
      }
      grown += next.size();
      over = grown > budget;
      level.swap(next);
    }
    std::vector<std::uint32_t> by_size[20];
    for (std::size_t wi = words; wi-- > 0;) {
      std::uint64_t w = seen[wi];
      if (w == 0) continue;
      seen[wi] = 0;
      if (over) continue;
      while (w != 0) {
        const unsigned hi = 63 - static_cast<unsigned>(__builtin_clzll(w));
        w &= ~(std::uint64_t{1} << hi);
        const std::uint32_t m = reverse_bits(static_cast<std::uint32_t>(wi * 64 + hi) << shift);
        by_size[__builtin_popcount(m)].push_back(m);
      }
    }
    if (over) return false;
    out.clear();
    out.push_back(0);  // the empty subset opens the table
    for (std::size_t k = 1; k <= max_k; ++k) out.insert(out.end(), by_size[k].begin(), by_size[k].end());
    return true;
  }

  // Every subset with up to floor(n/2)+1 positions (n the identity's length)
  // that is connected through wire neighbours in either direction, in the
  // order of the candidate subset table (by size, then lexicographically):
  // for any length, the same subsets that split as the table's, in the same
  // order. Grown level by level from single positions, since a connected set
  // always has a position whose removal leaves it connected. Only subsets of
  // up to max_k positions when that is smaller.
  void connected_subsets(std::vector<std::uint64_t>& out, std::size_t max_k = SIZE_MAX) const {
    out.clear();
    out.push_back(0);  // the empty subset opens the list
    max_k = std::min({max_k, len_, len_ / 2 + 1});
    if (len_ == 0 || max_k == 0) return;
    if (!fast_) {
      // A neighbour that cannot be read fails here with its own message.
      for (std::size_t p = 0; p < len_; ++p) wires_.forward(p), wires_.backward(p);
      abort_with("assertion failed: the wire neighbours of an identity could not be tabled");
    }
    std::uint64_t und[kMaxAnyLength] = {};
    for (std::size_t p = 0; p < len_; ++p) {
      und[p] |= pos_[p].nb;
      for (std::uint64_t m = pos_[p].nb; m != 0; m &= m - 1) und[__builtin_ctzll(m)] |= std::uint64_t{1} << p;
    }
    std::vector<std::uint64_t> level, next;
    absl::flat_hash_set<std::uint64_t> seen;
    for (std::size_t p = 0; p < len_; ++p) level.push_back(std::uint64_t{1} << p);
    for (std::size_t k = 1;; ++k) {
      // Table order within one size: the set holding the lowest position
      // where two sets differ comes first, so the larger bit-reversed mask.
      std::sort(level.begin(), level.end(),
                [](std::uint64_t a, std::uint64_t b) { return reverse_bits64(a) > reverse_bits64(b); });
      out.insert(out.end(), level.begin(), level.end());
      if (k == max_k) break;
      poll_interrupt();
      next.clear();
      seen.clear();
      for (const std::uint64_t s : level) {
        std::uint64_t border = 0;
        for (std::uint64_t m = s; m != 0; m &= m - 1) border |= und[__builtin_ctzll(m)];
        for (border &= ~s; border != 0; border &= border - 1) {
          const std::uint64_t t = s | (border & (~border + 1));
          if (seen.insert(t).second) next.push_back(t);
        }
      }
      if (next.empty()) break;
      level.swap(next);
    }
  }

  std::optional<IdentitySplit> split(std::uint64_t subset) const {
    if (!fast_) return split_identity(wires_, subset);
    if (!convex(subset) || !connected(subset)) return std::nullopt;
    std::uint8_t flags[kMaxAnyLength] = {};
    for (std::uint64_t m = subset; m != 0; m &= m - 1) flags[__builtin_ctzll(m)] = 1;
    return extract_block(id_, std::span<const std::uint8_t>(flags, len_));
  }

  std::size_t len() const { return len_; }

 private:
  static int check_any_length(std::size_t len) {
    if (len > kMaxAnyLength) {
      abort_with("IdentityProver: an identity of " + std::to_string(len) +
                 " instructions is longer than the prover can split (at most " + std::to_string(kMaxAnyLength) + ")");
    }
    return 0;
  }

  static std::uint64_t reverse_bits64(std::uint64_t x) {
    return (std::uint64_t{reverse_bits(static_cast<std::uint32_t>(x))} << 32) |
           reverse_bits(static_cast<std::uint32_t>(x >> 32));
  }

  static std::uint32_t reverse_bits(std::uint32_t x) {
    x = ((x >> 1) & 0x55555555u) | ((x & 0x55555555u) << 1);
    x = ((x >> 2) & 0x33333333u) | ((x & 0x33333333u) << 2);
    x = ((x >> 4) & 0x0F0F0F0Fu) | ((x & 0x0F0F0F0Fu) << 4);
    return __builtin_bswap32(x);
  }

  struct Pos {
    std::uint64_t nb = 0;
    std::uint8_t count = 0;
    std::uint8_t fwd[2] = {}, bwd[2] = {}, qubit[2] = {};
  };

  // The breadth-first reach of is_connected_selection from the lowest
  // selected position.
  bool connected(std::uint64_t subset) const {
    if (subset == 0) return true;
    std::uint64_t reached = subset & (~subset + 1);
    std::uint64_t done = 0;
    while (std::uint64_t todo = reached & ~done) {
      done |= todo;
      std::uint64_t grow = 0;
      for (; todo != 0; todo &= todo - 1) grow |= pos_[__builtin_ctzll(todo)].nb;
      reached |= grow & subset;
    }
    return reached == subset;
  }

  // Every qubit enters the selection at most once (entry pass, neighbours
  // backwards) and leaves it at most once (exit pass, neighbours forwards).
  bool convex(std::uint64_t subset) const {
    return once_per_qubit(subset, &Pos::bwd) && once_per_qubit(subset, &Pos::fwd);
  }

  // A wire crosses the selection's border where a selected instruction's
  // neighbour on it is unselected or the instruction itself.
  bool once_per_qubit(std::uint64_t subset, std::uint8_t (Pos::*side)[2]) const {
    std::uint8_t seen = 0;
    for (std::uint64_t m = subset; m != 0; m &= m - 1) {
      const unsigned p = __builtin_ctzll(m);
      const Pos& e = pos_[p];
      for (unsigned k = 0; k < e.count; ++k) {
        const unsigned v = (e.*side)[k];
        if (v != p && ((subset >> v) & 1u)) continue;
        if (seen & e.qubit[k]) return false;
        seen |= e.qubit[k];
      }
    }
    return true;
  }

  const IdentityCirc& id_;
  WireTable wires_;
  std::size_t len_;
  Pos pos_[kMaxAnyLength];
  bool fast_ = false;
};

}  // namespace vk

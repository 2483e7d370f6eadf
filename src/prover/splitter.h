// Splits one identity by many candidate subsets: the work of one rewriting
// pass before the rule table is consulted.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <absl/container/flat_hash_set.h>

#include "core/abort.h"

#include "identity/idcircuit.h"

namespace vk {

// ---- block shapes -------------------------------------------------------------
//
// A block's shape is its wire graph: the multiset of its gates and of its
// wire links (gate a's argument slot k continues on gate b's slot j). The
// representative of a block (Circ::representative_with_perm) only relabels
// qubits, reorders instructions that share none, and shrinks the
// permutation, so it has the same shape as the block; and the shape of a
// block cut out of an identity can be read from the identity's wire
// neighbours without extracting the block. A hash of the shape, summed over
// its parts so that their order does not matter, lets a pass skip the many
// blocks whose shape no rule key has before any extraction or lookup.

namespace shape {

inline std::uint64_t mix(std::uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}
inline std::uint64_t gate_part(Gate16 g) { return mix(static_cast<std::uint64_t>(g)); }
inline std::uint64_t link_part(Gate16 a, unsigned k, Gate16 b, unsigned j) {
  return mix((std::uint64_t{1} << 40) | (static_cast<std::uint64_t>(a) << 18) | (static_cast<std::uint64_t>(b) << 2) |
             (k << 1) | j);
}

}  // namespace shape

// The shape hashes of a circuit read as a block (no wrap around): the whole
// shape, and the shape without the links of each set of its qubit lines
// (calls f once for each, the whole shape included).
template <class F>
void block_shapes(const Circ& c, F&& f) {
  std::uint64_t h = 0;
  std::uint64_t line[8] = {};
  unsigned used = 0;
  const std::size_t n = c.instrs.size();
  for (std::size_t i = 0; i < n; ++i) {
    const Instr32 x = c.instrs[i];
    h += shape::gate_part(x.gate());
    for (unsigned k = 0; k < x.nqubits(); ++k) {
      const std::uint8_t q = k == 0 ? x.q0() : x.q1();
      used |= 1u << (q & 7);
      for (std::size_t j = i + 1; j < n; ++j) {
        const Instr32 y = c.instrs[j];
        const unsigned m = y.nqubits();
        const unsigned slot = m >= 1 && y.q0() == q ? 0 : (m == 2 && y.q1() == q ? 1 : 2);
        if (slot == 2) continue;
        const std::uint64_t l = shape::link_part(x.gate(), k, y.gate(), slot);
        h += l;
        line[q & 7] += l;
        break;
      }
    }
  }
  // Every subset of the lines in use.
  for (unsigned t = used;; t = (t - 1) & used) {
    std::uint64_t v = h;
    for (unsigned m = t; m != 0; m &= m - 1) v -= line[__builtin_ctz(m)];
    f(v);
    if (t == 0) break;
  }
}

// The shapes of a rule table's keys that have replacements (each also
// without the links of any set of its lines, see Splitter::may_match): a bit set
// indexed by the hash, so a test is one load and a key shape is never
// missed (other shapes pass now and then, and are looked up in full).
class ShapeFilter {
 public:
  void add(std::uint64_t shape) {
    shapes_.push_back(shape);
    if (shapes_.size() * 32 > bits_.size() * 64) {
      const std::size_t words = std::max<std::size_t>(1024, bits_.size() * 4);
      bits_.assign(words, 0);
      shift_ = 64 - static_cast<unsigned>(__builtin_ctzll(words * 64));
      for (const std::uint64_t s : shapes_) set(s);
    } else {
      set(shape);
    }
  }
  bool may_contain(std::uint64_t shape) const {
    if (bits_.empty()) return false;
    const std::uint64_t i = shape >> shift_;
    return (bits_[i >> 6] >> (i & 63)) & 1u;
  }
  bool empty() const { return shapes_.empty(); }

 private:
  void set(std::uint64_t shape) {
    const std::uint64_t i = shape >> shift_;
    bits_[i >> 6] |= std::uint64_t{1} << (i & 63);
  }
  std::vector<std::uint64_t> shapes_;
  std::vector<std::uint64_t> bits_;
  unsigned shift_ = 64;
};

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
      lines_ok_ = table_lines();
      for (std::size_t p = 0; p < len_; ++p) {
        und_[p] |= pos_[p].nb;
        for (std::uint64_t m = pos_[p].nb; m != 0; m &= m - 1) und_[__builtin_ctzll(m)] |= std::uint64_t{1} << p;
      }
      shapes_ = table_shapes();
    } catch (const Abort&) {
      fast_ = false;
    }
  }

  static constexpr std::size_t kFilterUpTo = 2048;
  // The longest identity whose grown subsets are told apart in a bit map.
  static constexpr std::size_t kMapUpTo = 24;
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

  // False when the block subset cuts out has a shape that filter lacks (so
  // no rule key matches it); true when it may match or when the shape
  // cannot be read from the identity.
  //
  // A wire of the identity is a cycle of links; it passes the end of the
  // identity once per qubit line it runs on (more than once when the
  // trailing permutation moves its qubits). In block + remainder each line
  // has its block part first, so the links of the block are the links
  // between selected instructions, except where a line has nothing in the
  // remainder: there the block's line ends and the wire's next selected
  // instruction starts another line. That cannot happen when the selection
  // meets the wire in as many runs as the wire has lines and does not hold
  // it whole. On the other wires the selection's links are left out, and
  // the filter holds every key also without the links of any of its lines.
  bool may_match(std::uint64_t subset, const ShapeFilter& filter) const {
    if (!shapes_) return true;
    // Only the identity's own wires are counted on (a few, of kMaxCycles).
    std::uint8_t runs[kMaxCycles];
    std::uint64_t on[kMaxCycles];
    for (std::size_t c = 0; c < ncycles_; ++c) runs[c] = 0, on[c] = 0;
    std::uint64_t h = 0;
    for (std::uint64_t m = subset; m != 0; m &= m - 1) {
      const unsigned p = __builtin_ctzll(m);
      const Pos& e = pos_[p];
      h += e.gate;
      for (unsigned k = 0; k < e.count; ++k) {
        const unsigned c = e.cycle[k];
        if (c == kNoCycle) continue;  // a wire of one instruction: no links
        const unsigned f = e.fwd[k];
        if (f != p && ((subset >> f) & 1u)) {
          h += e.link[k];
          on[c] += e.link[k];
        }
        const unsigned b = e.bwd[k];
        if (b == p || !((subset >> b) & 1u)) ++runs[c];
      }
    }
    for (std::size_t c = 0; c < ncycles_; ++c) {
      const Cycle& w = cycles_[c];
      if ((subset & w.mask) == w.mask || (runs[c] != 0 && runs[c] != w.lines)) h -= on[c];
    }
    return filter.may_contain(h);
  }

  // Whether the connected subsets can be grown level by level (the
  // identity's neighbours could all be read).
  bool can_grow() const { return fast_; }

  // The connected subsets of one more position than those of level (all of
  // one size, each connected), in the order of the candidate subset table:
  // grown from single positions (level {0}, the empty subset, gives the
  // singletons), since a connected set always has a position whose removal
  // leaves it connected. Only when can_grow(). seen: the bit map's room,
  // all zero between calls (a caller growing many levels keeps it, which
  // spares the look-up of a thread's own one, a call in a shared library).
  void grow_level(std::span<const std::uint64_t> level, std::vector<std::uint64_t>& next) const {
    thread_local std::vector<std::uint64_t> t_seen;
    grow_level(level, next, t_seen);
  }
  void grow_level(std::span<const std::uint64_t> level, std::vector<std::uint64_t>& next,
                  std::vector<std::uint64_t>& seen) const {
    next.clear();
    if (level.size() == 1 && level[0] == 0) {
      for (std::size_t p = 0; p < len_; ++p) next.push_back(std::uint64_t{1} << p);
      return;
    }
    // Repeats are dropped as they are grown, in a bit map while the masks
    // are small enough. The map is indexed by the mask with its len_ low
    // bits reversed, whose descending order is the table's order within one
    // size (the set holding the lowest position where two sets differ comes
    // first): when the part of the map in use is short, one scan of it
    // yields the grown sets in order, else they are sorted.
    if (len_ > kMapUpTo) {
      for (const std::uint64_t s : level) {
        std::uint64_t border = 0;
        for (std::uint64_t m = s; m != 0; m &= m - 1) border |= und_[__builtin_ctzll(m)];
        for (border &= ~s; border != 0; border &= border - 1)
          next.push_back(reverse_bits64(s | (border & (~border + 1))));
      }
      std::sort(next.begin(), next.end(), std::greater<>());
      next.erase(std::unique(next.begin(), next.end()), next.end());
      for (std::uint64_t& m : next) m = reverse_bits64(m);
      return;
    }
    if (seen.size() < (std::size_t{1} << len_) / 64 + 1) seen.resize((std::size_t{1} << len_) / 64 + 1);
    const unsigned shift = 64 - static_cast<unsigned>(len_);
    std::size_t lo = SIZE_MAX, hi = 0;
    for (const std::uint64_t s : level) {
      std::uint64_t border = 0;
      for (std::uint64_t m = s; m != 0; m &= m - 1) border |= und_[__builtin_ctzll(m)];
      // The index of s plus position b is the index of s with bit len_-1-b.
      const std::uint64_t base = reverse_bits64(s) >> shift;
      for (border &= ~s; border != 0; border &= border - 1) {
        const std::uint64_t i =
            base | (std::uint64_t{1} << (len_ - 1 - static_cast<unsigned>(__builtin_ctzll(border))));
        std::uint64_t& w = seen[i >> 6];
        const std::uint64_t bit = std::uint64_t{1} << (i & 63);
        if (w & bit) continue;
        w |= bit;
        next.push_back(i);
        lo = std::min<std::size_t>(lo, i >> 6);
        hi = std::max<std::size_t>(hi, i >> 6);
      }
    }
    if (next.empty()) return;
    if (hi - lo < 8 * next.size()) {
      next.clear();
      for (std::size_t wi = hi + 1; wi-- > lo;) {
        std::uint64_t w = seen[wi];
        seen[wi] = 0;
        while (w != 0) {
          const unsigned b = 63 - static_cast<unsigned>(__builtin_clzll(w));
          w &= ~(std::uint64_t{1} << b);
          next.push_back(reverse_bits64(((wi << 6) | b) << shift));
        }
      }
      return;
    }
    std::sort(next.begin(), next.end(), std::greater<>());
    for (std::uint64_t& i : next) {
      seen[i >> 6] = 0;
      i = reverse_bits64(i << shift);
    }
  }

  // split(subset), or none without extracting when the block's shape is not
  // in filter (its representative then has no replacements).
  std::optional<IdentitySplit> split_if_shaped(std::uint64_t subset, const ShapeFilter& filter) const {
    if (!fast_) return split_identity(wires_, subset);
    if (!convex(subset) || !may_match(subset, filter) || !connected(subset)) return std::nullopt;
    std::uint8_t flags[kMaxAnyLength] = {};
    for (std::uint64_t m = subset; m != 0; m &= m - 1) flags[__builtin_ctzll(m)] = 1;
    return extract_block(id_, std::span<const std::uint8_t>(flags, len_));
  }

  // split_if_shaped and split into out, whose room is reused; false where
  // they give none.
  bool split_if_shaped_into(std::uint64_t subset, const ShapeFilter& filter, IdentitySplit& out) const {
    if (!fast_) return assign(split_identity(wires_, subset), out);
    if (!convex(subset) || !may_match(subset, filter) || !connected(subset)) return false;
    return extract_into(subset, out);
  }
  bool split_into(std::uint64_t subset, IdentitySplit& out) const {
    if (!fast_) return assign(split_identity(wires_, subset), out);
    if (!convex(subset) || !connected(subset)) return false;
    return extract_into(subset, out);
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
  bool extract_into(std::uint64_t subset, IdentitySplit& out) const {
    std::uint8_t flags[kMaxAnyLength] = {};
    for (std::uint64_t m = subset; m != 0; m &= m - 1) flags[__builtin_ctzll(m)] = 1;
    return extract_block_into(id_, std::span<const std::uint8_t>(flags, len_), out);
  }
  static bool assign(std::optional<IdentitySplit> split, IdentitySplit& out) {
    if (!split) return false;
    out = std::move(*split);
    return true;
  }

  static int check_any_length(std::size_t len) {
    if (len > kMaxAnyLength) {
      abort_with("IdentityProver: an identity of " + std::to_string(len) +
                 " instructions is longer than the prover can split (at most " + std::to_string(kMaxAnyLength) + ")");
    }
    return 0;
  }

  [[gnu::always_inline]] static std::uint64_t reverse_bits64(std::uint64_t x) {
    return (std::uint64_t{reverse_bits(static_cast<std::uint32_t>(x))} << 32) |
           reverse_bits(static_cast<std::uint32_t>(x >> 32));
  }

  [[gnu::always_inline]] static std::uint32_t reverse_bits(std::uint32_t x) {
    x = ((x >> 1) & 0x55555555u) | ((x & 0x55555555u) << 1);
    x = ((x >> 2) & 0x33333333u) | ((x & 0x33333333u) << 2);
    x = ((x >> 4) & 0x0F0F0F0Fu) | ((x & 0x0F0F0F0Fu) << 4);
    return __builtin_bswap32(x);
  }

  struct Pos {
    std::uint64_t nb = 0;
    std::uint8_t count = 0;
    std::uint8_t fwd[2] = {}, bwd[2] = {}, qubit[2] = {};
    // The shape parts: the gate, and per slot the link to the forward
    // neighbour (entering it at slot fslot).
    std::uint8_t fslot[2] = {};
    // The wire of several instructions each slot is on, or kNoCycle.
    std::uint8_t cycle[2] = {};
    std::uint64_t gate = 0, link[2] = {};
  };
  static constexpr std::size_t kMaxCycles = 16;
  static constexpr std::uint8_t kNoCycle = 0xFF;
  struct Cycle {
    std::uint64_t mask = 0;
    std::uint8_t lines = 0;
  };

  // Fills the shape parts of every position and its wires (cycles of links,
  // with the positions on them); false when some link cannot be
  // followed (then nothing is filtered). Identities with swap gates are not
  // filtered either: the representative drops swaps, and their links.
  bool table_shapes() {
    const Circ& c = id_.inner();
    const FastRelabel to_pinv(c.perm.inverse());
    for (std::size_t p = 0; p < len_; ++p) {
      if (c.instrs[p].gate() == gates::swap()) return false;
    }
    for (std::size_t p = 0; p < len_; ++p) {
      Pos& e = pos_[p];
      const Instr32 x = c.instrs[p];
      e.gate = shape::gate_part(x.gate());
      for (unsigned k = 0; k < e.count; ++k) {
        const unsigned f = e.fwd[k];
        const std::uint8_t q = k == 0 ? x.q0() : x.q1();
        // Past the end the wire continues through the permutation.
        const Instr32 y = f > p ? c.instrs[f] : to_pinv(c.instrs[f]);
        if (y.nqubits() >= 1 && y.q0() == q) {
          e.fslot[k] = 0;
        } else if (y.nqubits() == 2 && y.q1() == q) {
          e.fslot[k] = 1;
        } else {
          return false;
        }
        e.link[k] = shape::link_part(x.gate(), k, y.gate(), e.fslot[k]);
        e.cycle[k] = kNoCycle;
      }
    }
    // Follow the links from every slot not yet on a wire until they close.
    std::uint8_t seen[kMaxAnyLength] = {};
    ncycles_ = 0;
    for (std::size_t p0 = 0; p0 < len_; ++p0) {
      for (unsigned k0 = 0; k0 < pos_[p0].count; ++k0) {
        if (seen[p0] & (1u << k0)) continue;
        std::uint64_t mask = 0;
        unsigned lines = 0;
        std::size_t p = p0;
        unsigned k = k0;
        for (std::size_t steps = 0;; ++steps) {
          if (steps > 2 * len_ || (seen[p] & (1u << k))) return false;
          seen[p] |= static_cast<std::uint8_t>(1u << k);
          mask |= std::uint64_t{1} << p;
          const std::size_t f = pos_[p].fwd[k];
          if (f <= p) ++lines;
          k = pos_[p].fslot[k];
          p = f;
          if (p == p0 && k == k0) break;
        }
        if ((mask & (mask - 1)) == 0) continue;  // one instruction: no links
        if (ncycles_ == kMaxCycles) return false;
        const auto id = static_cast<std::uint8_t>(ncycles_);
        cycles_[ncycles_++] = {mask, static_cast<std::uint8_t>(lines)};
        for (std::size_t q = p0;;) {
          pos_[q].cycle[k] = id;
          const std::size_t f = pos_[q].fwd[k];
          k = pos_[q].fslot[k];
          q = f;
          if (q == p0 && k == k0) break;
        }
      }
    }
    return true;
  }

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

  // Every qubit enters the selection at most once (neighbours backwards) and
  // leaves it at most once (neighbours forwards). A wire crosses the
  // selection's border where a selected instruction's neighbour on it is
  // unselected or the instruction itself.
  //
  // On a qubit's line the neighbours of its instructions are the previous
  // and the next instruction on that qubit, except backwards from the first
  // and forwards from the last (which go round through the permutation). So
  // the crossings on a line are counted with a few word operations on the
  // masks of its selected and unselected instructions.
  bool convex(std::uint64_t subset) const {
    if (!lines_ok_) return convex_by_slots(subset);
    for (std::size_t i = 0; i < nlines_; ++i) {
      const Line& l = lines_[i];
      const std::uint64_t in = subset & l.mask;
      if (in == 0) continue;
      const std::uint64_t out = l.mask ^ in;
      // The crossings inside the line, then the ones round the end: at most
      // one of each kind.
      const std::uint64_t entries = after(l.mask, out) & in;
      const std::uint64_t exits = after(l.mask, in) & out;
      const bool entry_round =
          ((in >> l.first) & 1u) && (l.before_first == l.first || !((subset >> l.before_first) & 1u));
      const bool exit_round = ((in >> l.last) & 1u) && (l.after_last == l.last || !((subset >> l.after_last) & 1u));
      if ((entries & (entries - 1)) != 0 || (entry_round && entries != 0)) return false;
      if ((exits & (exits - 1)) != 0 || (exit_round && exits != 0)) return false;
    }
    return true;
  }

  // The positions of mask whose previous position in mask is in from (a
  // subset of mask): a carry from each position of from runs up through the
  // positions outside mask and stops at the next one in it.
  static std::uint64_t after(std::uint64_t mask, std::uint64_t from) { return (~mask + (from << 1)) & mask; }

  // The qubit lines of the identity (qubits as they are written), for
  // convex(); false when an instruction names one qubit twice or has only
  // a second qubit, where the slots are counted one by one.
  bool table_lines() {
    const Circ& c = id_.inner();
    std::uint64_t masks[8] = {};
    std::uint8_t slot_of[8][kMaxAnyLength];
    for (std::size_t p = 0; p < len_; ++p) {
      const Instr32 x = c.instrs[p];
      if (x.q0() == x.q1() ? x.q0() != EMPTY_QUBIT : (x.q0() == EMPTY_QUBIT)) return false;
      for (unsigned k = 0; k < pos_[p].count; ++k) {
        const unsigned q = (k == 0 ? x.q0() : x.q1()) & 7u;
        masks[q] |= std::uint64_t{1} << p;
        slot_of[q][p] = static_cast<std::uint8_t>(k);
      }
    }
    nlines_ = 0;
    for (unsigned q = 0; q < 8; ++q) {
      if (masks[q] == 0) continue;
      Line& l = lines_[nlines_++];
      l.mask = masks[q];
      l.first = static_cast<std::uint8_t>(__builtin_ctzll(masks[q]));
      l.last = static_cast<std::uint8_t>(63 - __builtin_clzll(masks[q]));
      l.before_first = pos_[l.first].bwd[slot_of[q][l.first]];
      l.after_last = pos_[l.last].fwd[slot_of[q][l.last]];
    }
    return true;
  }

  bool convex_by_slots(std::uint64_t subset) const {
    std::uint8_t entered = 0, left = 0;
    for (std::uint64_t m = subset; m != 0; m &= m - 1) {
      const unsigned p = __builtin_ctzll(m);
      const Pos& e = pos_[p];
      for (unsigned k = 0; k < e.count; ++k) {
        const unsigned b = e.bwd[k];
        if (b == p || !((subset >> b) & 1u)) {
          if (entered & e.qubit[k]) return false;
          entered |= e.qubit[k];
        }
        const unsigned f = e.fwd[k];
        if (f == p || !((subset >> f) & 1u)) {
          if (left & e.qubit[k]) return false;
          left |= e.qubit[k];
        }
      }
    }
    return true;
  }

  const IdentityCirc& id_;
  WireTable wires_;
  std::size_t len_;
  Pos pos_[kMaxAnyLength];
  // Neighbours in both directions.
  std::uint64_t und_[kMaxAnyLength] = {};
  bool fast_ = false;
  bool shapes_ = false;
  // One per qubit in use: its instructions, the first and last of them, and
  // their neighbours round the end of the identity.
  struct Line {
    std::uint64_t mask = 0;
    std::uint8_t first = 0, last = 0, before_first = 0, after_last = 0;
  };
  bool lines_ok_ = false;
  std::size_t nlines_ = 0;
  Line lines_[8];
  std::size_t ncycles_ = 0;
  Cycle cycles_[kMaxCycles];
};

}  // namespace vk

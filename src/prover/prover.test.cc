#include "prover/prover.h"

#include <gtest/gtest.h>
#include <tbb/global_control.h>

#include <array>
#include <atomic>
#include <deque>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/testing.h"
#include "identity/testing.h"
#include "prover/proof_export.h"
#include "prover/prover_file.h"
#include "prover/splitter.h"
#include "prover/testing.h"
#include "search/bfs.h"
#include "search/raw_eccs.h"
#include "search/simplify.h"

namespace vk {
namespace {

Instr32 one(Gate16 g, std::uint8_t q) { return Instr32(g, q, EMPTY_QUBIT); }
Instr32 cx(std::uint8_t a, std::uint8_t b) { return Instr32(gates::cx(), a, b); }

ECCs classes_of(unsigned nqubits, std::uint64_t max_size) {
  const std::vector<Gate16> gs = {gates::h(), gates::cx(), gates::t()};
  return simplify(generate(Evaluator(nqubits), gs, max_size).map);
}

// ---- the procedures as written, one subset and one state at a time ----------

// One rewrite as written: nothing cached, nothing skipped.
template <bool kPairs>
void literal_rewrite(const IdentityProver& p, const IdentityCirc& id, std::uint32_t mask, std::uint64_t k,
                     std::vector<IdentityCirc>& out, std::vector<RewritePair>& pairs) {
  const std::optional<IdentitySplit> split = split_identity(id, subset_positions(mask));
  if (!split) return;
  const auto [r, sigma] = split->block.representative_with_perm();
  const Circ r_inv = r.inverse();
  const Circ b = split->remainder.permut(sigma);
  const std::optional<std::size_t> entry = p.rules.find(r);
  if (!entry) return;
  for (const Circ& e : p.rules.entry(*entry).list()) {
    if (e.len() > r.len() + k) continue;
    const IdentityCirc j = rotate_representative(e.concat(r_inv));
    if (kPairs) {
      pairs.emplace_back(rotate_representative(e.concat(b)), j);
    } else if (p.known.contains(j)) {
      out.push_back(rotate_representative(e.concat(b)));
    }
  }
}

// The pass as written, subset by subset: (rewrites, pairs). rewrite_step and
// rewrite_pairs must give the same per subset.
std::pair<std::vector<IdentityCirc>, std::vector<RewritePair>> literal_pass(const IdentityProver& p,
                                                                            const IdentityCirc& id, std::uint64_t k) {
  std::vector<IdentityCirc> out, steps, unused;
  std::vector<RewritePair> pairs, step_pairs, unused_pairs;
  for (const std::uint32_t mask : candidate_subsets(id.len())) {
    literal_rewrite<false>(p, id, mask, k, out, unused_pairs);
    literal_rewrite<true>(p, id, mask, k, unused, pairs);
    for (IdentityCirc& n : rewrite_step(p, id, subset_positions(mask), k)) steps.push_back(std::move(n));
    for (RewritePair& n : rewrite_pairs(p, id, subset_positions(mask), k)) step_pairs.push_back(std::move(n));
  }
  EXPECT_EQ(steps, out);
  EXPECT_EQ(step_pairs, pairs);
  return {std::move(out), std::move(pairs)};
}

std::vector<IdentityCirc> literal_apply_rules(const IdentityProver& p, const IdentityCirc& id, std::uint64_t k) {
  std::vector<IdentityCirc> out, unused;
  std::vector<RewritePair> unused_pairs;
  for (const std::uint32_t mask : candidate_subsets(id.len()))
    literal_rewrite<false>(p, id, mask, k, out, unused_pairs);
  return out;
}

struct LiteralProver {
  std::vector<IdentityCirc> assumptions;
  std::set<IdentityCirc> known;
  IdentityProver rules_only;  // rules and a known set kept equal to `known`

  // Returns true when the search recorded an assumption, which may be a shorter identity reached
  // from id rather than id itself. Empty and already known identities need no search.
  bool add(const IdentityCirc& id, std::uint64_t k, std::uint64_t c) {
    if (id.len() == 0 || known.count(id)) return false;
    std::set<IdentityCirc> visited;
    const bool assumed = search(id, k, c, visited);
    // States become known only after the search ends. Until then they cannot license rewrites in
    // literal_rewrite, so a search cannot justify itself with its own unproved states.
    for (const IdentityCirc& v : visited) {
      known.insert(v);
      rules_only.known.insert(v);
    }
    return assumed;
  }

  // Explores rewrites of id, shortest states first. Reaching a known state proves id, a shorter
  // state hands the work to add, and running out of states or pushes makes id an assumption.
  bool search(const IdentityCirc& id, std::uint64_t k, std::uint64_t c, std::set<IdentityCirc>& visited) {
    // Queue i holds states i instructions longer than id: for length 4 and k = 2, the queues hold
    // lengths 4, 5 and 6.
    std::vector<std::deque<IdentityCirc>> queues(k + 1);
    std::uint64_t pushes = 0;
    const std::size_t max_size = id.len() + k;
    queues[0].push_back(id);
    visited.insert(id);
    for (;;) {
      // The scan restarts from queue 0 for each state, because the previous one may have pushed
      // into a shorter queue.
      std::size_t q = 0;
      while (q < queues.size() && queues[q].empty()) ++q;
      if (q == queues.size()) {
        assumptions.push_back(id);
        return true;
      }
      const IdentityCirc cur = queues[q].front();
      queues[q].pop_front();
      // The allowance is measured against id, not cur: with id of length 6 and k = 3, a state of
      // length 8 may grow by only 1.
      for (const IdentityCirc& n : literal_apply_rules(rules_only, cur, max_size - cur.len())) {
        EXPECT_LE(n.len(), max_size);
        // Marking comes before the exits below, so the state that ends the search is also added to
        // known by add.
        if (!visited.insert(n).second) continue;
        // The recursion ends because each nested identity is strictly shorter. This must precede
        // the queue index below, whose unsigned subtraction would wrap for a shorter state.
        if (n.len() < id.len()) return add(n, k, c);
        if (known.count(n)) return false;
        queues[n.len() - id.len()].push_back(n);
        // The starting state is not counted. With c = 0 the first push ends the search, with c = 1
        // the second.
        if (++pushes > c) {
          assumptions.push_back(id);
          return true;
        }
      }
    }
  }
};

// ---- tests -----------------------------------------------------------------

TEST(IdentitySet, InsertionOrderMembershipAndCopies) {
  IdentitySet s;
  const Circ a = Circ::from_instrs({one(gates::h(), 0), one(gates::h(), 0)});
  const Circ b = Circ::make({cx(0, 1), cx(1, 0), cx(0, 1)}, Permutation::from_values(std::vector<std::uint8_t>{1, 0}));
  const Circ e;
  EXPECT_TRUE(s.insert(b));
  EXPECT_TRUE(s.insert(a));
  EXPECT_FALSE(s.insert(b));
  EXPECT_TRUE(s.insert(e));
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(s.view(0).circ(), b);
  EXPECT_EQ(s.view(1).circ(), a);
  EXPECT_EQ(s.view(2).circ(), e);
  EXPECT_TRUE(s.contains(a) && s.contains(e));
  EXPECT_FALSE(s.contains(Circ::from_instrs({one(gates::h(), 1), one(gates::h(), 1)})));
  // find gives the member's number, by circuit, view or hashed words.
  EXPECT_EQ(s.find(a), std::optional<std::size_t>(1));
  EXPECT_EQ(s.find(s.view(2)), std::optional<std::size_t>(2));
  const CircView bv = s.view(0);
  EXPECT_EQ(s.find({bv.words, bv.word_count()}, circ_words_hash({bv.words, bv.word_count()})),
            std::optional<std::size_t>(0));
  EXPECT_EQ(s.find(Circ::from_instrs({one(gates::h(), 1)})), std::nullopt);
  // Same instructions, other permutation word: another member.
  EXPECT_FALSE(s.contains(Circ(a.instrs, Permutation::identity(2))));
  IdentitySet copy = s;
  EXPECT_EQ(copy, s);
  IdentitySet moved = std::move(copy);
  EXPECT_EQ(moved, s);
  EXPECT_TRUE(copy.empty());  // a moved-from set is empty and usable
  EXPECT_TRUE(copy.insert(a));
  EXPECT_NE(copy, s);
  EXPECT_NE(abort_message([&] { s.view(3); }), "<no abort>");
  // Many members: the index grows and keeps finding them.
  IdentitySet big;
  for (std::uint32_t i = 0; i < 20000; ++i) {
    big.insert(Circ({Instr32(static_cast<Gate16>(i % 23), static_cast<std::uint8_t>(i % 7), EMPTY_QUBIT),
                     Instr32(static_cast<Gate16>(i / 23), 0, EMPTY_QUBIT)},
                    Permutation::identity(8)));
  }
  EXPECT_EQ(big.size(), 20000u);
  EXPECT_TRUE(big.contains(big.view(12345)));
  // A member read in place and inserted again while the store grows (its
  // words move when the store makes room).
  IdentitySet own;
  for (std::uint32_t i = 0; i < 3000; ++i) {
    ASSERT_TRUE(own.insert(Circ(
        {Instr32(static_cast<Gate16>(i % 23), 0, EMPTY_QUBIT), Instr32(static_cast<Gate16>(i / 23), 1, EMPTY_QUBIT)},
        Permutation::identity(2))));
    ASSERT_FALSE(own.insert(own.view(i / 2)));
  }
  EXPECT_EQ(own.size(), 3000u);
  // The longest member: kept through copies and moves, 0 when empty.
  EXPECT_EQ(s.longest_member(), 3u);
  EXPECT_EQ(IdentitySet(s).longest_member(), 3u);
  EXPECT_EQ(moved.longest_member(), 3u);
  EXPECT_EQ(IdentitySet().longest_member(), 0u);
  EXPECT_EQ(big.longest_member(), 2u);
}

// Readers on other threads while one thread inserts: every member below the
// size a reader has seen is found and reads back whole, through the growth
// of the words, the member table and the index; members inserted later only
// ever show up whole. may_hold_since answers for the members from a number on.
TEST(IdentitySet, SharedReadsWhileOneThreadInserts) {
  constexpr std::uint32_t kMembers = 60000;
  const auto member = [](std::uint32_t i) {
    Circ::Instrs xs;
    for (std::uint32_t k = 0; k <= i % 9; ++k) {
      xs.push_back(
          Instr32(static_cast<Gate16>((i >> (2 * (k % 8))) & 0xFF), static_cast<std::uint8_t>(k % 5), EMPTY_QUBIT));
    }
    xs.push_back(Instr32(static_cast<Gate16>(i & 0x3FF), 7, EMPTY_QUBIT));
    xs.push_back(Instr32(static_cast<Gate16>(i >> 10), 6, EMPTY_QUBIT));
    return Circ(std::move(xs), Permutation::identity(8));
  };
  IdentitySet s;
  s.begin_shared_reads();
  std::atomic<bool> done{false};
  std::atomic<std::uint64_t> faults{0};
  // The index generation each reader started its current lookups at: the
  // inserting thread frees the indexes replaced before the oldest of them
  // (under the address sanitizer a lookup in a freed index fails the test).
  std::array<std::atomic<std::size_t>, 3> started{};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&, r] {
      std::uint64_t seen = 0;
      while (!done.load()) {
        started[r].store(s.generation());
        const std::size_t n = s.size();
        for (std::size_t k = 0; k < 64 && n > 0; ++k) {
          const std::uint32_t i = static_cast<std::uint32_t>((seen * 7919 + k * 104729 + r) % n);
          if (!s.contains(member(i)) || s.view(i).circ() != member(i)) faults.fetch_add(1);
          ++seen;
        }
        // A member beyond n is either not there yet or whole.
        if (n < kMembers && s.contains(member(static_cast<std::uint32_t>(n))) &&
            s.view(n).circ() != member(static_cast<std::uint32_t>(n))) {
          faults.fetch_add(1);
        }
      }
    });
  }
  for (std::uint32_t i = 0; i < kMembers; ++i) {
    ASSERT_TRUE(s.insert(member(i)));
    std::size_t oldest = s.generation();
    for (const auto& g : started) oldest = std::min(oldest, g.load());
    s.release_indexes_before(oldest);
  }
  done.store(true);
  for (std::thread& t : readers) t.join();
  ASSERT_GT(s.generation(), 2u);
  const std::size_t held = s.memory_bytes();
  s.release_indexes_before(s.generation());
  EXPECT_LE(s.memory_bytes(), held);
  const std::size_t released = s.memory_bytes();
  s.end_shared_reads();
  EXPECT_EQ(s.memory_bytes(), released);
  EXPECT_EQ(faults.load(), 0u);
  ASSERT_EQ(s.size(), kMembers);
  for (std::uint32_t i = 0; i < kMembers; i += 97) EXPECT_EQ(s.view(i).circ(), member(i));
  const auto hash_of = [](const Circ& c) {
    std::vector<std::uint32_t> w;
    append_circ_words(w, c);
    return circ_words_hash(w);
  };
  EXPECT_TRUE(s.may_hold_since(hash_of(member(kMembers - 1)), kMembers - 1));
  EXPECT_TRUE(s.may_hold_since(hash_of(member(500)), 500));
  EXPECT_FALSE(s.may_hold_since(hash_of(member(500)), 501));
  EXPECT_FALSE(s.may_hold_since(hash_of(member(kMembers)), 0));
}

// Keys of ten instructions that differ by i.
Circ numbered_key(std::uint32_t i) {
  Circ::Instrs xs;
  for (unsigned k = 0; k < 10; ++k) {
    const std::uint32_t digit = (i >> (2 * k)) & 3;
    xs.push_back(digit == 3 ? cx(0, 1) : one(digit == 0 ? gates::h() : digit == 1 ? gates::t() : gates::tdg(), k % 2));
  }
  return Circ::from_instrs(std::move(xs));
}

TEST(RuleTable, StorePastChunkBoundariesKeepsEveryEntry) {
  RuleTable t;
  // A list too long for one chunk of the store (and for one chunk of licence
  // slots): circuits equal to their key, so every licence is an identity.
  const Circ key = Circ::from_instrs({one(gates::h(), 0), one(gates::h(), 0)});
  Circ::Instrs pairs;
  for (int k = 0; k < 5; ++k) {
    pairs.push_back(one(gates::t(), 0));
    pairs.push_back(one(gates::tdg(), 0));
  }
  const std::vector<Circ> long_list(RuleTable::kChunkWords / 12, Circ::from_instrs(pairs));
  // Enough ordinary keys before and after it to fill several chunks; some
  // with a short list, and one key set twice (its words given back).
  const std::uint32_t n = 3 * RuleTable::kChunkWords / 12;
  std::vector<std::vector<Circ>> lists(n);
  for (std::uint32_t i = 0; i < n; ++i) {
    if (i == n / 2) t.set(key, long_list);
    if (i % 97 == 0) lists[i] = {numbered_key(i + 1), numbered_key(i + 2)};
    t.set(numbered_key(i), lists[i]);
    if (i == n / 3) {
      lists[7] = {numbered_key(5)};
      t.set(numbered_key(7), lists[7]);
    }
  }
  ASSERT_EQ(t.size(), n + 1);
  for (std::uint32_t i = 0; i < n; ++i) {
    const std::optional<std::size_t> at = t.find(numbered_key(i));
    ASSERT_TRUE(at.has_value()) << i;
    EXPECT_EQ(*at, i < n / 2 ? i : i + 1);
    EXPECT_EQ(t.entry(*at).key().circ(), numbered_key(i));
    EXPECT_EQ(t.entry(*at).list(), lists[i]) << i;
  }
  const std::size_t big = *t.find(key);
  EXPECT_EQ(big, n / 2);
  EXPECT_EQ(t.entry(big).list(), long_list);
  const IdentityCirc want = rotate_representative(long_list[0].concat(key.inverse()));
  EXPECT_EQ(t.justification(big, long_list.size() - 1), want);
  EXPECT_EQ(t.justification(big, 70000), want);
  EXPECT_EQ(t.longest_rule_key(), 10u);
  EXPECT_GT(t.memory_bytes(), 4 * RuleTable::kChunkWords * sizeof(std::uint32_t));

  RuleTable copy = t;
  EXPECT_EQ(copy, t);
  RuleTable moved = std::move(copy);
  EXPECT_EQ(moved, t);
  EXPECT_TRUE(copy.empty());  // a moved-from table is empty and usable
  // What the table knows of its keys moves with them.
  EXPECT_EQ(moved.longest_rule_key(), t.longest_rule_key());
  for (std::size_t len = 0; len <= t.longest_rule_key() + 1; ++len)
    EXPECT_EQ(moved.shortest_licence(len), t.shortest_licence(len)) << len;
  copy.set(key, {});
  EXPECT_EQ(copy.size(), 1u);
  // Another list for one key makes the tables differ.
  moved.set(numbered_key(0), {numbered_key(3)});
  EXPECT_NE(moved, t);
  EXPECT_NE(abort_message([&] { t.entry(n + 1); }), "<no abort>");
}

// An entry prepared apart (as a build does on its pool) and taken in is the
// entry set() makes from the key and list: the same table, bounds and shapes,
// a key set again included (its list replaced, or emptied).
TEST(RuleTable, PreparedEntriesMakeTheSameTableAsSet) {
  const Instr32 sw(gates::swap(), 0, 1);
  const std::vector<std::pair<Circ, std::vector<Circ>>> sets = {
      {numbered_key(1), {numbered_key(2), numbered_key(3)}},
      {numbered_key(4), {}},
      {Circ::from_instrs({cx(0, 1), sw}), {Circ::from_instrs({sw, cx(1, 0)})}},
      {numbered_key(1), {numbered_key(5)}},
      {numbered_key(4), {numbered_key(6)}},
      {numbered_key(2), {}},
      {numbered_key(1), {}},
  };
  RuleTable plain, prepared, together;
  // Entries prepared for one set() at a time, in buffers kept from one to the
  // next (a truncated entry left behind), and all entries in one set().
  RuleTable::PreparedEntries one, all;
  const auto same_as_plain = [&](const RuleTable& t) {
    ASSERT_EQ(t, plain);
    EXPECT_EQ(t.longest_rule_key(), plain.longest_rule_key());
    for (std::size_t len = 0; len <= plain.longest_rule_key() + 1; ++len)
      EXPECT_EQ(t.shortest_licence(len), plain.shortest_licence(len)) << len;
    for (const auto& [k, l] : sets) {
      block_shapes(k, [&](std::uint64_t h) { EXPECT_EQ(t.shapes().may_contain(h), plain.shapes().may_contain(h)); });
    }
    for (std::size_t i = 0; i < plain.size(); ++i) EXPECT_EQ(t.entry(i).list(), plain.entry(i).list()) << i;
  };
  for (std::size_t i = 0; i < sets.size(); ++i) {
    const auto& [key, list] = sets[i];
    plain.set(key, list);
    one.clear();
    if (i % 2 == 0) {
      one.add(key, list);
    } else {
      one.begin_entry(key, list.size());
      for (const Circ& c : list) one.add_circuit(c);
    }
    one.add(numbered_key(9), std::vector<Circ>{numbered_key(8)});
    one.truncate(1);
    prepared.set(one);
    same_as_plain(prepared);
    all.add(key, list);
    all.add(numbered_key(9), std::vector<Circ>{numbered_key(8)});
    all.truncate(all.size() - 1);
  }
  together.set(all);
  same_as_plain(together);
  // An entry begun with a count takes exactly that many circuits.
  one.clear();
  one.begin_entry(numbered_key(1), 1);
  EXPECT_EQ(abort_message([&] { prepared.set(one); }),
            "RuleTable: a prepared entry read before all its circuits were added");
  one.add_circuit(numbered_key(2));
  EXPECT_EQ(abort_message([&] { one.add_circuit(numbered_key(3)); }),
            "RuleTable: a prepared entry given more circuits than it was begun with");
}

bool same_split(const std::optional<IdentitySplit>& a, const std::optional<IdentitySplit>& b) {
  if (a.has_value() != b.has_value()) return false;
  // Both sides agree on having a value here, so an empty a means both are empty.
  return !a || (a->block == b->block && a->remainder == b->remainder);
}

TEST(Splitter, AgreesWithSplitIdentityOnEverySubset) {
  std::mt19937_64 rng(12);
  RandomCircuitShape shape;
  shape.singles = {gates::h(), gates::t(), gates::x()};
  shape.perm = RandomCircuitShape::Perm::sometimes_shuffled;
  shape.swap_one_in = 0;
  std::size_t splits = 0, grown = 0;
  for (int round = 0; round < 80; ++round) {
    const unsigned n = 1 + static_cast<unsigned>(rng() % 4);
    const std::size_t len = 1 + rng() % 14;
    // Not identities: the selection tests and the extraction do not care.
    const IdentityCirc id = IdentityCirc::unchecked(random_circuit(rng, n, len, shape));
    const Splitter splitter(id);
    // The connected candidates: in table order, and every subset that splits.
    std::vector<std::uint32_t> cands;
    if (!splitter.grow_candidates(candidate_subsets(len), cands)) cands = candidate_subsets(len);
    grown += len >= 12 && cands.size() < candidate_subsets(len).size();
    std::size_t next = 0;
    for (const std::uint32_t mask : candidate_subsets(len)) {
      if (next < cands.size() && cands[next] == mask) ++next;
      else ASSERT_FALSE(split_identity(id, subset_positions(mask)).has_value()) << id.debug() << " " << mask;
    }
    ASSERT_EQ(next, cands.size()) << "candidates out of table order: " << id.debug();
    // The generated connected subsets: the same property, for any length.
    std::vector<std::uint64_t> connected;
    // A wire that cannot be followed fails the whole list (with that wire's
    // message), where the table fails at the first subset touching it.
    if (abort_message([&] { splitter.connected_subsets(connected); }) == "<no abort>") {
      next = 0;
      for (const std::uint32_t mask : candidate_subsets(len)) {
        if (next < connected.size() && connected[next] == mask) ++next;
        else ASSERT_FALSE(split_identity(id, subset_positions(mask)).has_value()) << id.debug() << " " << mask;
      }
      ASSERT_EQ(next, connected.size()) << "generated subsets out of table order: " << id.debug();
    }
    for (const std::uint32_t mask : candidate_subsets(len)) {
      std::optional<IdentitySplit> want;
      const std::string want_msg = abort_message([&] { want = split_identity(id, subset_positions(mask)); });
      std::optional<IdentitySplit> got;
      const std::string got_msg = abort_message([&] { got = splitter.split(mask); });
      ASSERT_EQ(got_msg, want_msg) << id.debug() << " " << mask;
      ASSERT_TRUE(same_split(got, want)) << id.debug() << " " << mask;
      splits += want.has_value();
    }
  }
  EXPECT_GT(splits, 100u);
  EXPECT_GT(grown, 3u);  // the grown lists were tested, not only whole tables
  // A wire that meets nothing in a whole turn: the plain route and its message.
  const IdentityCirc lone = IdentityCirc::unchecked(Circ::make({one(gates::h(), 0)}, Permutation::identity(2)));
  const Splitter s(lone);
  EXPECT_EQ(abort_message([&] { s.split(1); }),
            abort_message([&] { split_identity(lone, std::vector<std::uint8_t>{0}); }));
}

std::vector<std::uint8_t> subset_positions64(std::uint64_t mask) {
  std::vector<std::uint8_t> out;
  for (; mask != 0; mask &= mask - 1) out.push_back(static_cast<std::uint8_t>(__builtin_ctzll(mask)));
  return out;
}

// The positions of a mask as flags, for the plain selection predicates.
std::vector<std::uint8_t> flags_of(std::uint64_t mask, std::size_t len) {
  std::vector<std::uint8_t> f(len);
  for (std::size_t p = 0; p < len; ++p) f[p] = (mask >> p) & 1u;
  return f;
}

TEST(Splitter, ConnectedSubsetsOfLongIdentities) {
  // One wire: the connected subsets are the arcs of the circle, 20 of each
  // size from 1 to 11, after the empty subset; in table order.
  const IdentityCirc h20(Circ::from_instrs(Circ::Instrs(20, one(gates::h(), 0))));
  const Splitter line(h20, Splitter::AnyLength{});
  std::vector<std::uint64_t> arcs;
  line.connected_subsets(arcs);
  ASSERT_EQ(arcs.size(), 1u + 11u * 20u);
  EXPECT_EQ(arcs[0], 0u);
  EXPECT_EQ(arcs[1], 1u);
  EXPECT_EQ(arcs[21], 3u);  // {0, 1} opens the pairs
  EXPECT_EQ(arcs[22], (1u << 19) | 1u);  // {0, 19} (through the wrap) ahead of {1, 2}
  EXPECT_EQ(arcs[23], 6u);
  EXPECT_EQ(arcs[41], 7u);  // {0, 1, 2} opens the triples

  std::mt19937_64 rng(7);
  RandomCircuitShape shape;
  shape.singles = {gates::h(), gates::t()};
  shape.swap_one_in = 0;
  for (const std::size_t len : {20u, 24u}) {
    const IdentityCirc id = IdentityCirc::unchecked(random_circuit(rng, 3, len, shape));
    const Splitter splitter(id, Splitter::AnyLength{});
    std::vector<std::uint64_t> subsets;
    splitter.connected_subsets(subsets);
    const std::size_t max_k = len / 2 + 1;
    // Table order: by size, then lexicographic; every one connected.
    for (std::size_t i = 1; i < subsets.size(); ++i) {
      const std::uint64_t a = subsets[i - 1], b = subsets[i];
      const int ka = __builtin_popcountll(a), kb = __builtin_popcountll(b);
      ASSERT_TRUE(ka < kb || (ka == kb && subset_positions64(a) < subset_positions64(b))) << a << " " << b;
      ASSERT_LE(static_cast<std::size_t>(kb), max_k);
      ASSERT_TRUE(is_connected_selection(id, flags_of(b, len))) << b;
    }
    // Every subset that splits is listed: random subsets grown along wires.
    const std::set<std::uint64_t> listed(subsets.begin(), subsets.end());
    std::size_t splits = 0;
    for (int trial = 0; trial < 3000; ++trial) {
      std::uint64_t mask = 0;
      const std::size_t k = 1 + rng() % max_k;
      for (std::size_t j = 0; j < k; ++j) mask |= std::uint64_t{1} << (rng() % len);
      const std::vector<std::uint8_t> f = flags_of(mask, len);
      if (!is_connected_selection(id, f)) continue;
      ASSERT_TRUE(listed.contains(mask)) << mask;
      if (is_convex_selection(id, f) && extract_block(id, f)) ++splits;
    }
    EXPECT_GT(splits, 0u);
  }
  // Past the longest identity a splitter takes: refused with a message.
  const IdentityCirc h65 = IdentityCirc::unchecked(Circ::from_instrs(Circ::Instrs(65, one(gates::h(), 0))));
  EXPECT_EQ(
      abort_message([&] { Splitter s(h65, Splitter::AnyLength{}); }).rfind("IdentityProver: an identity of 65", 0), 0u);
}

// Level by level growth gives the generated list's subsets, size by size in
// the same order: short identities (a dense bit map read in order), long
// ones with few connected subsets (sparse: sorted), and past the map.
TEST(Splitter, GrowLevelMatchesConnectedSubsets) {
  std::mt19937_64 rng(19);
  RandomCircuitShape shape;
  shape.singles = {gates::h(), gates::t()};
  shape.perm = RandomCircuitShape::Perm::sometimes_shuffled;
  std::vector<IdentityCirc> ids;
  for (const std::size_t len : {1u, 5u, 12u, 19u, 24u, 25u, 30u}) {
    for (const unsigned n : {1u, 3u, 4u}) {
      // Drawn until every wire can be followed (a qubit the permutation
      // moves onto an unused one cannot).
      for (;;) {
        IdentityCirc id = IdentityCirc::unchecked(random_circuit(rng, n, len, shape));
        if (Splitter(id, Splitter::AnyLength{}).can_grow()) {
          ids.push_back(std::move(id));
          break;
        }
      }
    }
  }
  for (const IdentityCirc& id : ids) {
    const Splitter splitter(id, Splitter::AnyLength{});
    std::vector<std::uint64_t> listed;
    splitter.connected_subsets(listed);
    std::vector<std::uint64_t> grown{0}, level{0}, next;
    const std::size_t max_k = id.len() / 2 + 1;
    for (std::size_t k = 1; k <= max_k; ++k) {
      splitter.grow_level(level, next);
      if (next.empty()) break;
      grown.insert(grown.end(), next.begin(), next.end());
      level.swap(next);
    }
    ASSERT_EQ(grown, listed) << id.debug();
  }
}

TEST(Prover, ShapeFilterSkipsOnlyBlocksWithoutReplacements) {
  // Three qubits: many known identities have a trailing permutation that
  // moves qubits, so a wire runs on several lines.
  const IdentityProver p = build_from_eccs(classes_of(3, 5));
  ASSERT_FALSE(p.rules.shapes().empty());
  std::size_t moved = 0, skipped = 0, kept = 0;
  // The longest known identities (most subsets keep some links).
  std::vector<IdentityCirc> known = to_vector(p.known);
  std::stable_sort(known.begin(), known.end(), [](const auto& a, const auto& b) { return a.len() > b.len(); });
  known.resize(std::min<std::size_t>(known.size(), 300));
  for (const IdentityCirc& id : known) {
    moved += id.inner().perm != Permutation::identity(id.nqubits());
    const Splitter splitter(id);
    for (const std::uint32_t mask : candidate_subsets(id.len())) {
      const std::optional<IdentitySplit> split = split_identity(id, subset_positions(mask));
      const std::optional<IdentitySplit> shaped = splitter.split_if_shaped(mask, p.rules.shapes());
      if (shaped) {
        ASSERT_TRUE(split);
        EXPECT_EQ(shaped->block, split->block);
        EXPECT_EQ(shaped->remainder, split->remainder);
        continue;
      }
      if (!split) continue;
      // Skipped: the block's representative has no replacement.
      const std::optional<std::size_t> entry = p.rules.find(split->block.representative_with_perm().first);
      EXPECT_TRUE(!entry || p.rules.entry(*entry).empty()) << id.text() << " " << mask;
      (entry ? kept : skipped) += 1;
    }
  }
  EXPECT_GT(moved, 0u);
  EXPECT_GT(skipped, 0u);
}

TEST(Prover, PassWithAStopEndsAtItsFirstKnownOrShorterRewrite) {
  const IdentityProver p = build_from_eccs(classes_of(2, 4));
  std::vector<IdentityCirc> ids = to_vector(p.known);
  std::sort(ids.begin(), ids.end(), [](const auto& a, const auto& b) { return a.len() > b.len(); });
  ids.resize(std::min<std::size_t>(ids.size(), 12));
  std::size_t ended = 0;
  for (const IdentityCirc& id : ids) {
    const std::vector<IdentityCirc> all = apply_rules(p, id, 3);
    // As if the start were a state of a search from a longer identity.
    const PassStop stop{id.len() - 1, &id.inner()};
    std::vector<IdentityCirc> want;
    for (const IdentityCirc& n : all) {
      want.push_back(n);
      if ((n.len() < stop.start_len || p.known.contains(n)) && n != id) break;
    }
    ended += want.size() < all.size();
    for (const std::size_t threads : {1u, 4u}) {
      tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);
      CircList got;
      apply_rules_into(p, id, 3, got, SubsetReach::table, &stop);
      ASSERT_EQ(got.size(), want.size()) << id.text();
      for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(got[i].circ(), want[i].inner());
    }
  }
  EXPECT_GT(ended, 0u);
}

// The rule table of the classes as the procedure reads, class by class.
RuleTable literal_rules(const ECCs& eccs) {
  RuleTable t;
  for (const ECC& c : eccs.classes()) {
    const std::vector<Circ>& cs = c.circuits;
    const Permutation p0inv = cs[0].perm.inverse();
    for (const Circ& ci : cs) {
      const auto [r, sigma] = Circ::from_instrs(ci.instrs).representative_with_perm();
      const Permutation back = p0inv.compose(ci.perm).inverse();
      std::vector<Circ> list;
      for (const Circ& cj : cs) {
        if (cj.instrs != ci.instrs)
          list.push_back(Circ::make(cj.instrs, back.compose(p0inv.compose(cj.perm))).permut(sigma));
      }
      t.set(r, list);
    }
  }
  return t;
}

// Enough classes for several batches of the rule-table phase and enough
// identities for the pool to share their sort: one thread and every thread
// give the same file and the same insertion order of known.
TEST(Prover, BuildIsTheSameOnOneThreadAndOnAll) {
  const ECCs eccs = classes_of(4, 5);
  std::vector<std::uint8_t> file;
  std::vector<IdentityCirc> known;
  {
    tbb::global_control one_thread(tbb::global_control::max_allowed_parallelism, 1);
    const IdentityProver p = build_from_eccs(eccs);
    file = prover_to_bytes(p);
    known = to_vector(p.known);
    EXPECT_EQ(p.rules, literal_rules(eccs));
  }
  const IdentityProver p = build_from_eccs(eccs);
  EXPECT_EQ(prover_to_bytes(p), file);
  EXPECT_EQ(to_vector(p.known), known);
}

// A circuit whose permutation does not cover its qubits fails the build,
// alone in its class (the most common class, worked apart) or not.
TEST(Prover, BuildFailsOnACircuitItsPermutationDoesNotCover) {
  const Circ short_perm(Circ::Instrs{one(gates::h(), 2)}, Permutation::identity(2));
  const Circ fine = Circ::from_instrs({one(gates::h(), 1)});
  for (const std::vector<ECC>& classes :
       {std::vector<ECC>{ECC{{short_perm}}}, std::vector<ECC>{ECC{{fine}}, ECC{{short_perm}}},
        std::vector<ECC>{ECC{{fine, short_perm}}}, std::vector<ECC>{ECC{{short_perm, fine}}}}) {
    EXPECT_EQ(abort_message([&] { build_from_eccs(ECCs(classes, 3)); }),
              "Permutation length must be greater than the max qubit index.");
  }
}

// Classes are worked in chunks, on any thread, and a chunk stops at its
// first failing class: the build fails with the first false class's
// failure in collection order wherever the false classes sit (in one chunk,
// in two, in two batches) and whichever fails first in time.
TEST(Prover, BuildFailsWithTheFirstFalseClassInCollectionOrder) {
  const Circ h0 = Circ::from_instrs({one(gates::h(), 0)});
  const std::array<ECC, 2> falses = {ECC{{h0, Circ::from_instrs({one(gates::x(), 0)})}},
                                     ECC{{h0, Circ::from_instrs({one(gates::t(), 0)})}}};
  const std::array<std::string, 2> texts = {
      rotate_representative_untested(Circ::from_instrs({one(gates::h(), 0), one(gates::x(), 0)})).text(),
      rotate_representative_untested(Circ::from_instrs({one(gates::h(), 0), one(gates::t(), 0)})).text()};
  for (const auto& [first, second] :
       {std::pair{40u, 130u}, std::pair{40u, 41u}, std::pair{2047u, 2048u}, std::pair{3u, 2600u}}) {
    for (const std::size_t which : {0u, 1u}) {
      std::vector<ECC> classes;
      for (std::uint32_t i = 0; i < 3000; ++i) classes.push_back(ECC{{numbered_key(i)}});
      classes[first] = falses[which];
      classes[second] = falses[1 - which];
      const ECCs eccs(classes, 2);
      for (const std::size_t threads : {1u, 4u}) {
        tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);
        const std::string msg = abort_message([&] { build_from_eccs(eccs); });
        EXPECT_EQ(msg.rfind("IdentityCirc: circuit is not identity ", 0), 0u) << msg;
        EXPECT_NE(msg.find(texts[which]), std::string::npos) << first << " " << second << ": " << msg;
        EXPECT_EQ(msg.find(texts[1 - which]), std::string::npos) << first << " " << second << ": " << msg;
      }
    }
  }
}

TEST(Prover, PassIsTheSequentialConcatenationOnAnyThreadCount) {
  const ECCs eccs = classes_of(2, 4);
  const IdentityProver p = build_from_eccs(eccs);
  ASSERT_FALSE(p.rules.empty());
  // Long identities (many subsets, so the pool is used) from the known set.
  std::vector<IdentityCirc> ids = to_vector(p.known);
  std::sort(ids.begin(), ids.end(), [](const auto& a, const auto& b) { return a.len() > b.len(); });
  ids.resize(std::min<std::size_t>(ids.size(), 6));
  ASSERT_GE(ids.front().len(), 8u);
  for (const IdentityCirc& id : ids) {
    for (const std::uint64_t k : {0u, 3u}) {
      const auto [want, want_pairs] = literal_pass(p, id, k);
      EXPECT_EQ(apply_rules(p, id, k), want);
      EXPECT_EQ(apply_rule_pairs(p, id, k), want_pairs);
      CircList flat;
      apply_rules_into(p, id, k, flat);
      ASSERT_EQ(flat.size(), want.size());
      for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(flat[i].circ(), want[i].inner());
      {
        tbb::global_control one_thread(tbb::global_control::max_allowed_parallelism, 1);
        EXPECT_EQ(apply_rules(p, id, k), want);
        EXPECT_EQ(apply_rule_pairs(p, id, k), want_pairs);
      }
    }
  }
}

TEST(Prover, BuildMatchesTheLiteralProcedure) {
  for (const auto& [n, size] : {std::pair{1u, 5u}, std::pair{2u, 4u}}) {
    const ECCs eccs = classes_of(n, size);
    const IdentityProver p = build_from_eccs(eccs);
    // The literal prover inserts the same sorted identities.
    std::vector<IdentityCirc> ids;
    for (const ECC& c : eccs.classes()) {
      const Permutation p0inv = c.circuits[0].perm.inverse();
      const Circ c0inv = Circ::make(c.circuits[0].instrs, p0inv.compose(c.circuits[0].perm)).inverse();
      for (std::size_t j = 1; j < c.circuits.size(); ++j) {
        ids.push_back(
            rotate_representative(c0inv.concat(Circ::make(c.circuits[j].instrs, p0inv.compose(c.circuits[j].perm)))));
      }
    }
    std::stable_sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    EXPECT_EQ(p.rules, literal_rules(eccs)) << n << " qubits, size " << size;
    LiteralProver lit;
    lit.rules_only.rules = p.rules;
    for (const IdentityCirc& id : ids) lit.add(id, kBuildLimits.additional_size, kBuildLimits.count_limit);
    EXPECT_EQ(p.assumptions, lit.assumptions) << n << " qubits, size " << size;
    EXPECT_EQ(p.known.size(), lit.known.size());
    for (const IdentityCirc& id : lit.known) EXPECT_TRUE(p.known.contains(id));
    for (const IdentityCirc& id : ids) EXPECT_TRUE(p.known.contains(id));
    // The build is the same on one thread.
    tbb::global_control one_thread(tbb::global_control::max_allowed_parallelism, 1);
    EXPECT_EQ(build_from_eccs(eccs).assumptions, p.assumptions);
  }
}

TEST(Prover, BuildWithLimitsIsBuildFromEccsWhereThatCompletes) {
  for (const auto& [n, size] : {std::pair{1u, 7u}, std::pair{2u, 5u}, std::pair{3u, 4u}, std::pair{3u, 5u}}) {
    const ECCs eccs = classes_of(n, size);
    const IdentityProver want = build_from_eccs(eccs);
    const IdentityProver got = build_prover(eccs, kBuildLimits);
    EXPECT_EQ(got.assumptions, want.assumptions) << n << " qubits, size " << size;
    EXPECT_EQ(got, want);
    const std::vector<std::uint8_t> file = prover_to_bytes(got);
    EXPECT_EQ(file, prover_to_bytes(want));
    // The same file and proofs on one thread.
    std::vector<std::string> proofs;
    for (std::size_t i = 0; i < got.known.size() && proofs.size() < 8; i += 7) {
      const std::optional<Proof> proof = export_proof(got, got.known.view(i).identity(), kBuildLimits);
      proofs.push_back(proof ? proof_text(*proof) : "none");
    }
    tbb::global_control one_thread(tbb::global_control::max_allowed_parallelism, 1);
    const IdentityProver single = build_prover(eccs, kBuildLimits);
    EXPECT_EQ(prover_to_bytes(single), file);
    for (std::size_t i = 0, k = 0; i < single.known.size() && k < proofs.size(); i += 7, ++k) {
      const std::optional<Proof> proof = export_proof(single, single.known.view(i).identity(), kBuildLimits);
      EXPECT_EQ(proof ? proof_text(*proof) : "none", proofs[k]);
    }
  }
}

// Insertions run ahead on other threads and are committed in order: the
// prover file must be the one-thread file on any thread count and in every
// run (the identities of a build share many states, so later ones often
// depend on what earlier ones committed just before them).
TEST(Prover, BuildIsTheSameOnEveryThreadCountAndRun) {
  const ECCs eccs = classes_of(3, 5);
  const std::vector<std::uint8_t> want = [&] {
    tbb::global_control one_thread(tbb::global_control::max_allowed_parallelism, 1);
    return prover_to_bytes(build_prover(eccs, kBuildLimits));
  }();
  for (const std::size_t threads : {2u, 3u, 8u}) {
    tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);
    for (int run = 0; run < 3; ++run) {
      EXPECT_EQ(prover_to_bytes(build_prover(eccs, kBuildLimits)), want) << threads << " threads, run " << run;
      EXPECT_EQ(prover_to_bytes(build_from_eccs(eccs)), want) << threads << " threads, run " << run;
    }
  }
}

TEST(Prover, BuildWithLimitsTakesLongIdentities) {
  // One qubit up to size 10: a search reaches states of 20 instructions,
  // which the subset table does not cover.
  const ECCs eccs = classes_of(1, 10);
  EXPECT_EQ(abort_message([&] { build_from_eccs(eccs); }),
            "candidate subset table out of range: the length is 20 but the index is 20");
  const IdentityProver p = build_prover(eccs, kBuildLimits);
  EXPECT_FALSE(p.assumptions.empty());
  const IdentityProver single = [&] {
    tbb::global_control one_thread(tbb::global_control::max_allowed_parallelism, 1);
    return build_prover(eccs, kBuildLimits);
  }();
  EXPECT_EQ(prover_to_bytes(single), prover_to_bytes(p));
  // A pass over a 20-instruction identity: the table refuses it, the long
  // reach rewrites it.
  const IdentityCirc h20(Circ::from_instrs(Circ::Instrs(20, one(gates::h(), 0))));
  CircList out;
  EXPECT_EQ(abort_message([&] { apply_rules_into(p, h20, 0, out); }),
            "candidate subset table out of range: the length is 20 but the index is 20");
  out.clear();
  apply_rules_into(p, h20, 0, out, SubsetReach::any_length);
  EXPECT_FALSE(out.empty());
}

// Collects the standard-error lines while it lives.
struct ErrLines : LineSink {
  std::vector<std::string> lines;
  ErrLines() { set_line_sinks(nullptr, this); }
  ~ErrLines() override { set_line_sinks(nullptr, nullptr); }
  void write_line(std::string_view line) override { lines.emplace_back(line); }
};

TEST(Prover, BuildWithLimitsRefusesTooLongReachBeforeSearching) {
  const ECCs eccs = classes_of(1, 3);
  ErrLines err;
  const std::string msg = abort_message([&] { build_prover(eccs, {100, 10}); });
  EXPECT_EQ(msg.rfind("IdentityProver: the longest identity of these classes has ", 0), 0u) << msg;
  EXPECT_NE(msg.find("more than the 64 instructions"), std::string::npos) << msg;
  // Refused before the searches start.
  EXPECT_EQ(err.lines,
            std::vector<std::string>{"Building identity prover from " + std::to_string(eccs.size()) + " ECCs"});
  EXPECT_NO_THROW(build_prover(eccs, {3, 10}));
}

TEST(Prover, SearchLimitsAndShorterStates) {
  const ECCs eccs = classes_of(2, 4);
  const IdentityProver built = build_from_eccs(eccs);
  for (const std::uint64_t c : {0u, 1u, 5u, 50u}) {
    // Replay the build's insertions with a small count limit on both sides.
    IdentityProver p;
    p.rules = built.rules;
    LiteralProver lit;
    lit.rules_only.rules = built.rules;
    std::vector<IdentityCirc> ids = to_vector(built.known);
    std::sort(ids.begin(), ids.end());
    ids.resize(std::min<std::size_t>(ids.size(), 40));
    for (const IdentityCirc& id : ids) EXPECT_EQ(add_identity(p, id, {2, c}), lit.add(id, 2, c));
    EXPECT_EQ(p.assumptions, lit.assumptions) << "count limit " << c;
    EXPECT_EQ(p.known.size(), lit.known.size());
  }
}

TEST(Prover, AllowanceIsUnsignedAndHuge) {
  const ECCs eccs = classes_of(1, 4);
  IdentityProver p = build_from_eccs(eccs);
  ASSERT_FALSE(p.assumptions.empty());
  // A huge allowance neither wraps nor allocates queues it does not use.
  const IdentityCirc id = p.assumptions.front();
  const AnswerResult r = prove_identity_with_visited(p, id, {UINT64_MAX, 10});
  EXPECT_GE(r.visited.size(), 1u);
  EXPECT_NO_THROW(apply_rules(p, id, UINT64_MAX));
}

TEST(Prover, BlocksWithSwapsMatchShorterKeys) {
  // The rule table's keys have one instruction, but a block of three whose
  // swaps cancel has a one-instruction representative: x = h z h.
  IdentityProver p;
  p.rules.set(Circ::from_instrs({one(gates::x(), 0)}).representative(),
              {Circ::from_instrs({one(gates::h(), 0), one(gates::z(), 0), one(gates::h(), 0)})});
  ASSERT_EQ(p.rules.longest_rule_key(), 1u);
  const Instr32 sw(gates::swap(), 0, 1);
  const IdentityCirc id(Circ::from_instrs({sw, one(gates::x(), 0), sw, one(gates::x(), 1)}));
  std::vector<IdentityCirc> unused;
  std::vector<RewritePair> three;
  literal_rewrite<true>(p, id, 0b0111, 2, unused, three);
  ASSERT_FALSE(three.empty());
  EXPECT_EQ(apply_rule_pairs(p, id, 2), literal_pass(p, id, 2).second);
}

// A licence is as long as its key and replacement together (swaps left
// out), so a pass leaves out the blocks whose keys need a licence longer than
// every member of known, and takes them in once known holds one that long.
TEST(Prover, PassesLeaveOutBlocksNoKnownIdentityCanLicence) {
  const Instr32 sw(gates::swap(), 0, 1);
  const Instr32 x0 = one(gates::x(), 0), z0 = one(gates::z(), 0), s0 = one(gates::s(), 0);
  IdentityProver p;
  p.rules.set(Circ::from_instrs({z0}).representative(), {Circ::from_instrs({s0, s0})});
  p.rules.set(Circ::from_instrs({x0, x0}).representative(), {Circ::from_instrs({z0, z0})});
  p.rules.set(Circ::from_instrs({x0, x0, x0}).representative(), {});
  EXPECT_EQ(p.rules.shortest_licence(0), SIZE_MAX);
  EXPECT_EQ(p.rules.shortest_licence(1), 3u);
  EXPECT_EQ(p.rules.shortest_licence(2), 4u);
  EXPECT_EQ(p.rules.shortest_licence(3), SIZE_MAX);  // no replacements
  EXPECT_EQ(p.rules.shortest_licence(40), SIZE_MAX);
  const IdentityCirc id(Circ::from_instrs({z0, z0, x0, x0}));
  const auto same_as_written = [&] {
    const std::vector<IdentityCirc> want = literal_pass(p, id, 3).first;
    EXPECT_EQ(apply_rules(p, id, 3), want);
    CircList flat;
    apply_rules_into(p, id, 3, flat);
    std::vector<IdentityCirc> got;
    for (std::size_t i = 0; i < flat.size(); ++i) got.push_back(flat[i].identity());
    EXPECT_EQ(got, want);
    std::set<std::size_t> lengths;
    for (const IdentityCirc& n : want) lengths.insert(n.len());
    return lengths;
  };
  // Known holds the three-instruction licence of z = s s only: the blocks
  // x x (whose licence has four instructions) are not looked at.
  p.known.insert(p.rules.justification(0, 0));
  ASSERT_EQ(p.known.longest_member(), 3u);
  EXPECT_EQ(same_as_written(), (std::set<std::size_t>{5}));
  // With the licence of x x = z z known as well, x x is replaced too.
  p.known.insert(p.rules.justification(1, 0));
  EXPECT_EQ(same_as_written(), (std::set<std::size_t>{4, 5}));
  // A replacement's swaps do not count: the licence of x x = swap swap is
  // x x itself.
  IdentityProver q;
  q.rules.set(Circ::from_instrs({x0, x0}).representative(), {Circ::from_instrs({sw, sw})});
  EXPECT_EQ(q.rules.shortest_licence(2), 2u);
  EXPECT_EQ(q.rules.justification(0, 0).len(), 2u);
}

// A long identity with few subsets (every rule key one instruction long)
// takes the short route through its subsets, whose masks pass position 31.
TEST(Prover, FewSubsetsOfALongIdentityReachItsLastPositions) {
  IdentityProver p;
  p.rules.set(Circ::from_instrs({one(gates::x(), 0)}).representative(),
              {Circ::from_instrs({one(gates::h(), 0), one(gates::z(), 0), one(gates::h(), 0)})});
  p.known.insert(p.rules.justification(0, 0));
  const IdentityCirc id(Circ::from_instrs(Circ::Instrs(34, one(gates::x(), 0))));
  CircList out;
  apply_rules_into(p, id, 2, out, SubsetReach::any_length);
  // One rewrite per position, each x(0) replaced by h(0) z(0) h(0).
  ASSERT_EQ(out.size(), 34u);
  for (std::size_t i = 0; i < out.size(); ++i) EXPECT_EQ(out[i].len(), 36u);
}

TEST(Prover, FalseRuleAbortsThePass) {
  IdentityProver p;
  // h(0) "replaced" by t(0): the licensing circuit t h is not an identity.
  const Circ h1 = Circ::from_instrs({one(gates::h(), 0)});
  // The rule is set directly, bypassing the build, so nothing has checked that its two sides are
  // equal.
  p.rules.set(h1.representative(), {Circ::from_instrs({one(gates::t(), 0)})});
  const IdentityCirc hh(Circ::from_instrs({one(gates::h(), 0), one(gates::h(), 0)}));
  const std::string msg = abort_message([&] { apply_rule_pairs(p, hh, 0); });
  // A result of 0 from rfind with start 0 means the message begins with this text; what follows
  // depends on the circuit.
  EXPECT_EQ(msg.rfind("IdentityCirc: circuit is not identity ", 0), 0u) << msg;
  // Asked again, it fails again (nothing half-cached).
  EXPECT_EQ(abort_message([&] { apply_rule_pairs(p, hh, 0); }).rfind("IdentityCirc: circuit is not identity ", 0), 0u);
  // Long identity: the same failure from inside the pool.
  Circ::Instrs v(18, one(gates::h(), 0));
  const IdentityCirc h18(Circ::from_instrs(v));
  EXPECT_EQ(abort_message([&] { apply_rule_pairs(p, h18, 0); }).rfind("IdentityCirc: circuit is not identity ", 0), 0u);
}

// ---- Ctrl-C -----------------------------------------------------------------

std::atomic<int> g_polls{0};
int g_stop_at = 0;
bool counting_hook() { return ++g_polls == g_stop_at; }

struct BuildSteps final : TextProgress {
  std::vector<std::pair<ProverPhase, std::uint64_t>> steps;
  void on(const ProverBuildProgress& e) override { steps.emplace_back(e.phase, e.done); }
};

// The build reports each phase from done 0 to its total; stopped at its first
// poll (before any class is worked on) it throws after the first phase's start.
TEST(Prover, InterruptStopsTheBuildAtItsFirstPoll) {
  const ECCs eccs = classes_of(2, 3);
  BuildSteps whole, seen;
  set_progress_sink(&whole);
  build_from_eccs(eccs);
  ASSERT_GT(whole.steps.size(), eccs.size() + 2);
  for (std::size_t k = 0; k <= eccs.size(); ++k) EXPECT_EQ(whole.steps[k], std::make_pair(ProverPhase::classes, k));
  EXPECT_EQ(whole.steps[eccs.size() + 1], std::make_pair(ProverPhase::identities, std::uint64_t{0}));
  set_progress_sink(&seen);
  set_interrupt_hook(&counting_hook);
  g_polls = 0;
  g_stop_at = 1;
  EXPECT_THROW(build_from_eccs(eccs), Interrupted);
  set_interrupt_hook(nullptr);
  set_progress_sink(nullptr);
  EXPECT_EQ(seen.steps, (std::vector<std::pair<ProverPhase, std::uint64_t>>{{ProverPhase::classes, 0}}));
}

}  // namespace
}  // namespace vk

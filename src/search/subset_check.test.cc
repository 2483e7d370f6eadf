#include "search/subset_check.h"
#include "search/bfs.h"

#include <gtest/gtest.h>

#include <tbb/info.h>
#include <tbb/task_arena.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/abort.h"
#include "core/hooks.h"
#include "core/rng.h"
#include "core/testing.h"
#include "search/simplify.h"
#include "search/testing.h"

namespace vk {
namespace {

using Circuit = std::vector<Instr32>;

Instr32 one(Gate16 g, std::uint8_t q) { return Instr32(g, q, EMPTY_QUBIT); }
Instr32 two(Gate16 g, std::uint8_t a, std::uint8_t b) { return Instr32(g, a, b); }
Permutation perm(std::vector<std::uint8_t> v) { return Permutation::from_values(v); }

Evaluator seeded(unsigned n, std::uint64_t seed = 1) {
  Rng rng({seed, 12, 13, 14});
  return Evaluator(n, rng);
}

std::string texts(std::span<const Instr32> c, std::string_view sep = " ") {
  std::string s;
  append_texts(s, c, sep);
  return s;
}

struct Quiet : LineSink {
  Quiet() { set_line_sinks(this, nullptr); }
  ~Quiet() override { set_line_sinks(nullptr, nullptr); }
  void write_line(std::string_view) override {}
};

SearchResult htcx(const Evaluator& ev, std::uint64_t max_size) {
  const Quiet quiet;
  return generate(ev, std::vector<Gate16>{gates::h(), gates::cx(), gates::t()}, max_size);
}

// A map written by hand: the class of the empty circuit plus whatever the
// test adds, in any class it names.
struct HandMap {
  std::shared_ptr<NodeArena> arena = std::make_shared<NodeArena>();
  RawECCs raw;
  explicit HandMap(const Evaluator& ev) : raw(ev, arena) {}

  // Adds circuit c with pair (t, b) to the class of key (made when missing);
  // its proper prefixes become nodes of their own.
  void add(std::uint64_t key, const Circuit& c, Permutation t, Permutation b) {
    std::uint32_t parent = NO_NODE;
    for (std::size_t i = 0; i + 1 < c.size(); ++i) parent = arena->push(parent, c[i]);
    ASSERT_NE(raw.insert(key, t, b, parent, c).node, NO_NODE) << texts(c);
  }
};

struct StripCase {
  const char* what;
  Circuit x;
  Permutation px;
  Circuit y;
  Permutation py;
  StripMasks masks;
};

TEST(SubsetCheck, StripSharedGates) {
  const Gate16 h = gates::h(), t = gates::t(), cx = gates::cx();
  const Permutation id2 = Permutation::identity(2), id1 = Permutation::identity(1);
  const StripCase cases[] = {
      // h(0) opens both; then cx(0, 1) against t(1) ends the front part, and
      // the backs t(1) and cx(0, 1) differ.
      {"front",
       {one(h, 0), two(cx, 0, 1), one(t, 1)},
       id2,
       {one(h, 0), one(t, 1), two(cx, 0, 1)},
       id2,
       {0b110, 0b111, 0b110, 0b111}},
      // Equal fronts are stripped pass after pass.
      {"passes",
       {one(h, 0), one(t, 0), one(h, 0)},
       id1,
       {one(h, 0), one(t, 0), one(t, 0)},
       id1,
       {0b100, 0b111, 0b100, 0b111}},
      // Backs are compared after each circuit's permutation: h(0) swapped is h(1).
      {"back", {one(h, 0)}, perm({1, 0}), {one(h, 1)}, id2, {0b1, 0b0, 0b1, 0b0}},
      // The single h(0) is one circuit's front and back at once; the other
      // loses two gates.
      {"uneven", {one(h, 0)}, id1, {one(h, 0), one(t, 0), one(h, 0)}, id1, {0b0, 0b0, 0b110, 0b110}},
      {"nothing shared", {one(t, 0)}, id1, {one(h, 0), one(h, 0)}, id1, {0b1, 0b1, 0b11, 0b11}},
  };
  for (const StripCase& c : cases) {
    SCOPED_TRACE(c.what);
    const StripMasks m = strip_shared_gates(c.x, c.px, c.y, c.py);
    EXPECT_EQ(m.front1, c.masks.front1);
    EXPECT_EQ(m.back1, c.masks.back1);
    EXPECT_EQ(m.front2, c.masks.front2);
    EXPECT_EQ(m.back2, c.masks.back2);
  }
  const Circuit long_one(65, one(h, 0));
  EXPECT_THROW(strip_shared_gates(long_one, id1, Circuit{}, id1), Abort);
}

TEST(SubsetCheck, IdenticalPrefixRestartsFromTheFirstCircuit) {
  const Evaluator ev = seeded(1);
  const Quiet quiet;
  const SearchResult r = generate(ev, std::vector<Gate16>{gates::h(), gates::t()}, 3);
  const Permutation id = Permutation::identity(1);
  // h h is a circuit of the empty circuit's class, whose first circuit is
  // empty: the walk goes on from t alone, which is its own class's circuit.
  // Kept, h h t would be justified only through stripping.
  const Circuit hht = {one(gates::h(), 0), one(gates::h(), 0), one(gates::t(), 0)};
  EquivalenceExporter x(r.map, ev);
  ExportedCirc out;
  x.run(hht, id, out);
  EXPECT_EQ(x.stats().identical, 3u);
  EXPECT_EQ(x.stats().stripped, 0u);
  EXPECT_EQ(x.stats().calls, 1u);
  EXPECT_EQ(texts(out.instrs), "t(0)");
  EXPECT_EQ(out.perm, id);
}

TEST(SubsetCheck, WithoutKnownPrefixesOnlyTheFullKeyCounts) {
  const Evaluator ev = seeded(1);
  const Permutation id = Permutation::identity(1);
  const Circuit ht = {one(gates::h(), 0), one(gates::t(), 0)};
  HandMap m(ev);
  m.add(ev.key(ht), ht, id, id);
  EquivalenceExporter x(m.raw, ev);
  ExportedCirc out;
  x.run(ht, id, out);
  EXPECT_EQ(x.stats().identical, 1u);
  EXPECT_EQ(texts(out.instrs), "h(0) t(0)");

  // Nothing known at all: the walk passes, the result step does not.
  const Circuit h = {one(gates::h(), 0)};
  EXPECT_EQ(abort_message([&] { export_equivalence(m.raw, h, id, ev); }), "no entry found for key");
}

TEST(SubsetCheck, ResultIsTheSmallestCircuitInClassOrder) {
  // tdg^7 = t, filed first. The class order compares instructions before
  // lengths, so whichever of t and tdg has the smaller id wins at once.
  const Evaluator ev = seeded(1);
  const Permutation id = Permutation::identity(1);
  const Circuit t = {one(gates::t(), 0)};
  const Circuit tdg7(7, one(gates::tdg(), 0));
  HandMap m(ev);
  m.add(ev.key(t), tdg7, id, id);
  m.add(ev.key(t), t, id, id);
  const ExportedCirc out = export_equivalence(m.raw, t, id, ev);
  EXPECT_EQ(texts(out.instrs), texts(gates::t() < gates::tdg() ? t : tdg7));
  EXPECT_EQ(out.perm, id);
}

TEST(SubsetCheck, PermutationOnlyDifferenceGoesThroughStripping) {
  // The class of h(0) holds h(0) in the labels of the prefix, but leading to
  // swapped outputs: not identical, so both are stripped to nothing and the
  // empty remainders export with different permutations.
  const Evaluator ev = seeded(2);
  const Circuit h0 = {one(gates::h(), 0)};
  PermPairs pairs;
  const std::uint64_t key = ev.key_and_pairs(h0, pairs);
  const auto [t, b] = pairs.front();
  const Permutation swapped = perm({1, 0}).compose(b);
  HandMap m(ev);
  m.add(key, h0, t, swapped);

  const Circuit bt = {h0[0].relabel(t.inverse())};
  const Permutation pb = b.compose(t), pr = swapped.compose(t);
  const ExportedCirc e1 = export_equivalence(m.raw, {}, pr, ev);
  const ExportedCirc e2 = export_equivalence(m.raw, {}, pb, ev);
  ASSERT_NE(e1, e2);
  const std::string entry = texts(bt) + " " + pr.text();
  EXPECT_EQ(abort_message([&] { export_equivalence(m.raw, h0, Permutation::identity(2), ev); }),
            "Non-deterministic equivalence detected during checked equivalence: \n CircuitECC {" + entry + "} vs " +
                texts(bt) + " \n  " + pr.text() + " vs  " + pb.text() + " \n  " + e1.perm.text() + " vs  " +
                e2.perm.text());
}

TEST(SubsetCheck, FailureMessages) {
  const Evaluator ev = seeded(1);
  const Permutation id = Permutation::identity(1);
  const Gate16 h = gates::h(), t = gates::t(), tdg = gates::tdg();

  // The empty circuit's class shares no gate with h h: every entry is listed.
  HandMap m(ev);
  m.add(ev.initial_key(), {one(t, 0), one(tdg, 0)}, id, id);
  const Circuit hh = {one(h, 0), one(h, 0)};
  EXPECT_EQ(abort_message([&] { export_equivalence(m.raw, hh, id, ev); }),
            "No equivalence found during export_equivalence:  (0), t(0) tdg(0) (0) = h(0), h(0) (0)");

  // h alone filed under the key of h t h: stripping takes h from the front
  // and from the back of the one, but only once from the other.
  HandMap u(ev);
  const Circuit hth = {one(h, 0), one(t, 0), one(h, 0)};
  u.add(ev.key(hth), {one(h, 0)}, id, id);
  EXPECT_EQ(abort_message([&] { export_equivalence(u.raw, hth, id, ev); }),
            "mask1f: 0, mask1b: 0, mask2f: 110, mask2b: 110");
}

TEST(SubsetCheck, SearchMapsAgainstThemselvesAndTheNextSize) {
  const Evaluator ev = seeded(2);
  const SearchResult small = htcx(ev, 3), big = htcx(ev, 4);
  EXPECT_NO_THROW(check_identity_subset(small.map, small.map, ev));
  EXPECT_NO_THROW(check_identity_subset(small.map, big.map, ev));
  EXPECT_NO_THROW(check_identity_subset(big.map, big.map, ev));
  // The wider map's circuits of 4 gates have no class in the smaller one.
  EXPECT_NE(abort_message([&] { check_identity_subset(big.map, small.map, ev); }), "<no abort>");

  // Both ways of justifying a prefix occur on the way.
  EquivalenceExporter x(big.map, ev);
  const ECCs simplified = simplify(small.map);
  ExportedCirc out;
  for (const ECC& c : simplified.classes()) {
    for (const Circ& circ : c.circuits) x.run(circ.instrs, circ.perm, out);
  }
  EXPECT_GT(x.stats().identical, 0u);
  EXPECT_GT(x.stats().stripped, 0u);
  EXPECT_GT(x.stats().max_depth, 0u);
}

TEST(SubsetCheck, QubitCountsMustAgree) {
  const Evaluator ev2 = seeded(2), ev3 = seeded(3);
  const RawECCs a(ev2), b(ev3);
  EXPECT_EQ(abort_message([&] { check_identity_subset(a, b, ev2); }),
            "check_identity_subset needs maps and an evaluator on one qubit count: self has 2, ecc1 3, the "
            "evaluator 2");
}

int g_polls = 0;
int g_stop_at = 0;
bool counting_hook() { return ++g_polls == g_stop_at; }

// m rebuilt on its own nodes, class by class in creation order, without the
// classes at the indices in drop.
RawECCs without_classes(const Evaluator& ev, const RawECCs& m, const std::set<std::size_t>& drop) {
  std::map<const CircuitECC*, std::uint64_t> keys;
  RawECCsPeer::for_each_keyed(m, [&](std::uint64_t key, const CircuitECC& c) { keys[&c] = key; });
  RawECCs out(ev, RawECCsPeer::shared_arena(m));
  Circuit c;
  for (std::size_t i = 0; i < m.num_classes(); ++i) {
    if (drop.count(i) != 0) continue;
    const CircuitECC& k = m.class_at(i);
    for (const CircuitEntry& e : k.circuits) {
      if (e.node == NO_NODE) continue;  // the empty circuit: made with the map
      m.instrs_of(e, c);
      out.insert(keys.at(&k), e.front_perm, e.back_perm, m.arena()[e.node].parent, c, e.node);
    }
  }
  return out;
}

TEST(SubsetCheck, SameOutcomeOnOneThreadAndOnAll) {
  const Evaluator ev = seeded(3);
  const SearchResult s4 = htcx(ev, 4), s5 = htcx(ev, 5), s6 = htcx(ev, 6);
  const std::size_t count = s6.map.num_classes();
  ASSERT_GT(count, 3 * kSubsetChunk);
  // Classes of the last chunk missing: one in its first half, and every
  // class of the end of its second half. Only they fail (no other circuit
  // has their keys); a thread given the end of the chunk fails at once, long
  // before the one given its beginning reaches the first missing class.
  const std::size_t last_chunk = (count - 1) / kSubsetChunk * kSubsetChunk;
  ASSERT_GT(count - last_chunk, 2500u);
  const std::size_t missing = last_chunk + 1500;
  std::set<std::size_t> drop = {missing};
  for (std::size_t i = last_chunk + 2100; i < count; ++i) drop.insert(i);
  const RawECCs holes = without_classes(ev, s6.map, drop);
  EXPECT_EQ(holes.num_classes(), count - drop.size());
  tbb::task_arena single(1), all(std::max(2, tbb::info::default_concurrency()));
  std::vector<std::string> outcomes;
  for (const auto& [self, ecc1] :
       {std::pair{&s4.map, &s5.map}, std::pair{&s5.map, &s4.map}, std::pair{&s6.map, &holes}}) {
    std::string one, many;
    single.execute([&] { one = abort_message([&] { check_identity_subset(*self, *ecc1, ev); }); });
    all.execute([&] { many = abort_message([&] { check_identity_subset(*self, *ecc1, ev); }); });
    EXPECT_EQ(one, many);
    outcomes.push_back(one);
  }
  EXPECT_EQ(outcomes[0], "<no abort>");
  EXPECT_NE(outcomes[1], "<no abort>");
  // The first missing class is the one reported.
  std::vector<Instr32> first;
  s6.map.instrs_of(s6.map.class_at(missing).circuits[0], first);
  EXPECT_NE(
      outcomes[2].find("assertion failed: ecc1.lookup(key) found no class for key " + std::to_string(ev.key(first))),
      std::string::npos)
      << outcomes[2];
}

TEST(SubsetCheck, InterruptBetweenChunks) {
  const Evaluator ev = seeded(3);
  const SearchResult s5 = htcx(ev, 5);
  const std::size_t chunks = (s5.map.num_classes() + kSubsetChunk - 1) / kSubsetChunk;
  ASSERT_GE(chunks, 2u);
  set_interrupt_hook(&counting_hook);
  g_polls = 0;
  g_stop_at = 0;
  check_identity_subset(s5.map, s5.map, ev);
  EXPECT_EQ(g_polls, static_cast<int>(chunks));
  g_polls = 0;
  g_stop_at = 2;
  EXPECT_THROW(check_identity_subset(s5.map, s5.map, ev), Interrupted);
  EXPECT_EQ(g_polls, 2);
  set_interrupt_hook(nullptr);
}

}  // namespace
}  // namespace vk

#include "search/simplify.h"
#include "search/bfs.h"

#include <gtest/gtest.h>
#include <tbb/global_control.h>

#include <algorithm>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/abort.h"
#include "core/hooks.h"
#include "core/rng.h"
#include "core/testing.h"
#include "eccs/eccs_file.h"
#include "eccs/quartz.h"
#include "search/testing.h"

namespace vk {
namespace {

using P = Permutation;

Instr32 h(std::uint8_t q) { return Instr32(gates::h(), q, EMPTY_QUBIT); }
Instr32 t(std::uint8_t q) { return Instr32(gates::t(), q, EMPTY_QUBIT); }
Instr32 tdg(std::uint8_t q) { return Instr32(gates::tdg(), q, EMPTY_QUBIT); }
Instr32 cx(std::uint8_t a, std::uint8_t b) { return Instr32(gates::cx(), a, b); }
P perm(std::vector<std::uint8_t> v) { return P::from_values(v); }

std::string texts(const std::vector<Circ>& cs) {
  std::string s;
  for (const Circ& c : cs) s += c.text() + "\n";
  return s;
}

// The class relabelled by a random front and back relabelling, its circuits
// shuffled.
std::vector<Circ> scramble(const std::vector<Circ>& cs, unsigned n, std::mt19937& rng) {
  const auto& all = all_permutations(n);
  const P sigma = all[rng() % all.size()];
  const P tau = all[rng() % all.size()];
  std::vector<Circ> out;
  for (const Circ& c : cs) out.push_back(relabel_circuit(c, sigma, tau));
  std::shuffle(out.begin(), out.end(), rng);
  return out;
}

Circ random_circuit(unsigned n, std::mt19937& rng) {
  const Gate16 one[] = {gates::h(), gates::t(), gates::x()};
  Circ::Instrs instrs;
  const unsigned len = rng() % 5;
  for (unsigned i = 0; i < len; ++i) {
    const auto a = static_cast<std::uint8_t>(rng() % n);
    if (n >= 2 && rng() % 2 == 0) {
      auto b = static_cast<std::uint8_t>(rng() % (n - 1));
      if (b >= a) ++b;
      instrs.push_back(cx(a, b));
    } else {
      instrs.push_back(Instr32(one[rng() % 3], a, EMPTY_QUBIT));
    }
  }
  const auto& all = all_permutations(n);
  return Circ(std::move(instrs), all[rng() % all.size()]);
}

TEST(FirstAppearance, NumbersQubitsInReadingOrder) {
  const Circ::Instrs is = {h(3), cx(1, 3), t(4), cx(0, 1)};
  const FirstAppearance f = first_appearance(is);
  EXPECT_EQ(f.count, 4u);
  EXPECT_EQ(f.map[3], 0);
  EXPECT_EQ(f.map[1], 1);
  EXPECT_EQ(f.map[4], 2);
  EXPECT_EQ(f.map[0], 3);
  EXPECT_EQ(f.map[2], EMPTY_QUBIT);
}

TEST(RelabelCircuit, FrontLabelsOnInstructionsBackLabelsOnThePermutation) {
  const Circ c(Circ::Instrs{cx(0, 2)}, perm({1, 2, 0}));
  const P sigma = perm({2, 0, 1});
  const P tau = perm({0, 2, 1});
  const Circ r = relabel_circuit(c, sigma, tau);
  EXPECT_EQ(r.instrs, (Circ::Instrs{cx(2, 1)}));
  // p'[i] = tau[p[sigma^-1[i]]]
  const P sigma_inv = sigma.inverse();
  for (unsigned i = 0; i < 3; ++i) EXPECT_EQ(r.perm[i], tau[c.perm[sigma_inv[i]]]);
}

// The class of cx over h, cx, t on two qubits, already in its canonical frame.
std::vector<Circ> cx_class() {
  return {Circ({cx(0, 1)}, P::identity(2)), Circ({cx(1, 0), cx(0, 1)}, perm({1, 0})),
          Circ({t(0), cx(0, 1), tdg(0)}, P::identity(2)), Circ({tdg(0), cx(0, 1), t(0)}, P::identity(2))};
}

TEST(CanonicalClass, CxClassComesBackFromEveryFrame) {
  std::mt19937 rng(7);
  const std::vector<Circ> expected = cx_class();
  for (int trial = 0; trial < 20; ++trial) {
    const std::vector<Circ> scrambled = scramble(expected, 2, rng);
    EXPECT_EQ(texts(canonical_class(scrambled, 2)), texts(expected));
  }
}

TEST(CanonicalClass, SmallerClassInsideALargerFrame) {
  // The cx class on 4 qubits: the unused qubits 2 and 3 get the labels after
  // those of the first circuit, whatever they were before.
  std::vector<Circ> wide;
  for (const Circ& c : cx_class()) {
    const auto& [a, b] = pad_to_common_length(c.perm, P::identity(4));
    wide.push_back(Circ(c.instrs, a));
    (void)b;
  }
  std::mt19937 rng(11);
  for (int trial = 0; trial < 20; ++trial) {
    EXPECT_EQ(texts(canonical_class(scramble(wide, 4, rng), 4)), texts(wide));
  }
}

TEST(CanonicalClass, EmptyCircuitGetsTheIdentity) {
  for (unsigned n = 0; n <= 5; ++n) {
    for (const P p : {all_permutations(n).back(), all_permutations(n).front()}) {
      const std::vector<Circ> out = canonical_class(std::vector<Circ>{Circ({}, p)}, n);
      ASSERT_EQ(out.size(), 1u);
      EXPECT_EQ(out[0], Circ({}, P::identity(n)));
    }
  }
}

TEST(CanonicalClass, InvariantUnderRelabellingAndShuffling) {
  std::mt19937 rng(2024);
  for (unsigned n = 1; n <= 5; ++n) {
    for (int trial = 0; trial < 150; ++trial) {
      std::vector<Circ> cls;
      const unsigned m = 1 + rng() % 6;
      for (unsigned j = 0; j < m; ++j) cls.push_back(random_circuit(n, rng));
      const std::vector<Circ> canon = canonical_class(cls, n);
      ASSERT_EQ(canon.size(), m);
      EXPECT_EQ(texts(canonical_class(scramble(cls, n, rng), n)), texts(canon)) << "n=" << n;
      // Idempotent, sorted, and the first circuit numbered by first appearance.
      EXPECT_EQ(texts(canonical_class(canon, n)), texts(canon));
      EXPECT_TRUE(std::is_sorted(canon.begin(), canon.end()));
      const FirstAppearance f = first_appearance(canon[0].instrs);
      for (unsigned q = 0; q < f.count; ++q) EXPECT_EQ(f.map[q], q);
      // The anchor's permutation is the identity; it is first unless another
      // circuit shares its instructions with a smaller permutation word.
      bool shared = false;
      for (std::size_t j = 1; j < m; ++j) shared |= canon[j].instrs == canon[0].instrs;
      if (!shared) {
        EXPECT_EQ(canon[0].perm, P::identity(n));
      }
    }
  }
}

TEST(CanonicalClass, RefusesCircuitsOutsideTheFrame) {
  EXPECT_THROW(canonical_class(std::vector<Circ>{Circ({h(0)}, P::identity(1))}, 2), Abort);
  EXPECT_THROW(canonical_class(std::vector<Circ>{Circ({h(2)}, P::identity(2))}, 2), Abort);
  EXPECT_THROW(canonical_class(std::vector<Circ>{Circ({}, P::identity(2))}, 9), Abort);
}

TEST(CollectClasses, SortsByClassOrderNotByCount) {
  // h(0) t(0) precedes t(0): instruction keys decide before the counts do.
  std::vector<std::vector<Circ>> raw = {
      {Circ({t(0)}, P::identity(1))},
      {Circ({h(0), t(0)}, P::identity(1))},
      {Circ({h(0)}, P::identity(1)), Circ({h(0), h(0), h(0)}, P::identity(1))},
      {Circ({h(0)}, P::identity(1))},
  };
  const ECCs e = collect_classes(raw, 1);
  ASSERT_EQ(e.classes().size(), 4u);
  EXPECT_EQ(e.nqubits, 1u);
  EXPECT_EQ(e.classes()[0].circuits.size(), 1u);
  EXPECT_EQ(e.classes()[0].circuits[0].instrs, (Circ::Instrs{h(0)}));
  EXPECT_EQ(e.classes()[1].circuits.size(), 2u);
  EXPECT_EQ(e.classes()[2].circuits[0].instrs, (Circ::Instrs{h(0), t(0)}));
  EXPECT_EQ(e.classes()[3].circuits[0].instrs, (Circ::Instrs{t(0)}));
}

TEST(SortClasses, AgreesWithTheClassOrderOnLongAndOddClasses) {
  // Long first circuits (beyond the packed key), shared prefixes, empty
  // classes and empty circuits, and permutation words as the only difference.
  std::mt19937 rng(99);
  std::vector<ECC> classes;
  for (int k = 0; k < 400; ++k) {
    ECC c;
    const unsigned m = rng() % 4;
    for (unsigned j = 0; j < m; ++j) {
      Circ::Instrs is;
      const unsigned len = rng() % 3 == 0 ? 9 + rng() % 3 : rng() % 4;
      const Instr32 pool[] = {h(0), h(2), t(0), t(1), cx(0, 1), cx(1, 0), cx(2, 0), cx(0, 2)};
      for (unsigned i = 0; i < len; ++i) is.push_back(pool[rng() % (i < 2 ? 8 : 2)]);
      c.circuits.emplace_back(is, rng() % 2 ? P::identity(3) : perm({1, 0, 2}));
    }
    classes.push_back(c);
  }
  std::vector<ECC> expected = classes;
  std::stable_sort(expected.begin(), expected.end(),
                   [](const ECC& a, const ECC& b) { return compare_classes(a, b) < 0; });
  sort_classes(classes);
  EXPECT_EQ(classes, expected);
}

TEST(SortClasses, AgreesWithTheClassOrderOnOddInstructions) {
  // Qubits at or beyond 8, gates beyond the registry, a second qubit without
  // a first, and first circuits longer than any packed key, sharing long
  // prefixes: all must still sort exactly as the class order says.
  std::mt19937 rng(5);
  const Instr32 odd[] = {h(0),
                         cx(1, 0),
                         Instr32(gates::h(), 9, EMPTY_QUBIT),
                         Instr32(gates::cx(), 0, 200),
                         Instr32(static_cast<Gate16>(60000), 1, EMPTY_QUBIT),
                         Instr32(gates::h(), EMPTY_QUBIT, 2),
                         Instr32(gates::t(), EMPTY_QUBIT, EMPTY_QUBIT)};
  Circ::Instrs prefix;
  for (int i = 0; i < 60; ++i) prefix.push_back(i % 3 == 0 ? cx(0, 1) : t(static_cast<std::uint8_t>(i % 2)));
  for (const bool with_odd : {false, true}) {
    std::vector<ECC> classes;
    for (int k = 0; k < 300; ++k) {
      ECC c;
      const unsigned m = 1 + rng() % 2;
      for (unsigned j = 0; j < m; ++j) {
        Circ::Instrs is;
        if (rng() % 2 == 0) is.assign(prefix.begin(), prefix.begin() + rng() % 60);
        const unsigned extra = rng() % 3;
        for (unsigned i = 0; i < extra; ++i) is.push_back(with_odd ? odd[rng() % 7] : odd[rng() % 2]);
        c.circuits.emplace_back(is, rng() % 2 ? P::identity(2) : perm({1, 0}));
      }
      classes.push_back(c);
    }
    std::vector<ECC> expected = classes;
    std::stable_sort(expected.begin(), expected.end(),
                     [](const ECC& a, const ECC& b) { return compare_classes(a, b) < 0; });
    sort_classes(classes);
    EXPECT_EQ(classes, expected) << with_odd;
  }
}

// ---- on the output of a search ----------------------------------------------

struct QuietOut : LineSink {
  QuietOut() { set_line_sinks(this, nullptr); }
  ~QuietOut() override { set_line_sinks(nullptr, nullptr); }
  void write_line(std::string_view) override {}
};

Evaluator seeded(unsigned n, std::uint64_t seed) {
  Rng rng({seed, 0x9E3779B97F4A7C15ull, seed * 31 + 7, 99});
  return Evaluator(n, rng);
}

ECCs generated(const Evaluator& ev, std::uint64_t max_size) {
  QuietOut quiet;
  const std::vector<Gate16> gs = {gates::h(), gates::cx(), gates::t()};
  return simplify(generate(ev, gs, max_size).map);
}

TEST(Simplify, MapOfTheEmptyClassOnly) {
  for (unsigned n = 0; n <= 3; ++n) {
    const ECCs e = simplify(RawECCs(seeded(n, 5)));
    EXPECT_EQ(e.nqubits, n);
    ASSERT_EQ(e.classes().size(), 1u);
    EXPECT_EQ(e.classes()[0].circuits, (std::vector<Circ>{Circ({}, P::identity(n))}));
  }
}

TEST(Simplify, TwoQubitCxClassAndNormalisedFirstCircuits) {
  const ECCs e = generated(seeded(2, 1), 3);
  const ECC* cx_cls = nullptr;
  const std::vector<ECC> classes = e.classes();
  for (const ECC& c : classes) {
    ASSERT_FALSE(c.circuits.empty());
    const Circ& first = c.circuits[0];
    EXPECT_EQ(first.perm, P::identity(2));
    const FirstAppearance f = first_appearance(first.instrs);
    for (unsigned q = 0; q < f.count; ++q) EXPECT_EQ(f.map[q], q);
    EXPECT_TRUE(std::is_sorted(c.circuits.begin(), c.circuits.end()));
    if (first.instrs == Circ::Instrs{cx(0, 1)}) cx_cls = &c;
  }
  for (std::size_t k = 1; k < classes.size(); ++k) {
    EXPECT_TRUE(compare_classes(classes[k - 1], classes[k]) <= 0);
  }
  ASSERT_NE(cx_cls, nullptr);
  EXPECT_EQ(texts(cx_cls->circuits), texts(cx_class()));
  EXPECT_TRUE(check_classes(e).empty());
}

TEST(Simplify, SameClassesTextsAndFilesFromSeparateEvaluators) {
  for (unsigned n = 1; n <= 3; ++n) {
    const std::uint64_t max_size = n == 3 ? 3 : 4;
    const ECCs a = generated(seeded(n, 11), max_size);
    const ECCs b = generated(seeded(n, 12345), max_size);
    EXPECT_EQ(a, b) << n;
    EXPECT_EQ(eccs_text(a), eccs_text(b));
    EXPECT_EQ(eccs_to_bytes(a), eccs_to_bytes(b));
    EXPECT_EQ(quartz_text(a), quartz_text(b));
  }
}

// Simplification one class at a time through the public pieces: every class
// rendered and labelled, then the classes sorted stably.
std::vector<ECC> simplified_one_by_one(const RawECCs& raw) {
  std::vector<ECC> out;
  for (std::size_t i = 0; i < raw.num_classes(); ++i) {
    out.push_back(ECC{canonical_class(render_class(raw, raw.class_at(i)), raw.nqubits())});
  }
  std::stable_sort(out.begin(), out.end(), [](const ECC& a, const ECC& b) { return compare_classes(a, b) < 0; });
  return out;
}

TEST(Simplify, AgreesWithLabellingEveryClassOnItsOwn) {
  // simplify reads chains incrementally and labels most classes from the
  // stored circuits' own numbering; the result must be the plain route's.
  struct Case {
    std::vector<Gate16> gates;
    unsigned n;
    std::uint64_t max_size;
  };
  const std::vector<Gate16> small = {gates::h(), gates::cx(), gates::t()};
  const std::vector<Gate16> large = {gates::h(), gates::cx(), gates::t(), gates::s(), gates::x()};
  const Case cases[] = {{small, 1, 6}, {small, 2, 5}, {small, 3, 4}, {small, 4, 3}, {large, 2, 4}, {large, 3, 3}};
  QuietOut quiet;
  for (const Case& c : cases) {
    const SearchResult r = generate(seeded(c.n, 21), c.gates, c.max_size);
    EXPECT_EQ(simplify(r.map).classes(), simplified_one_by_one(r.map)) << c.n << " " << c.max_size;
  }
}

// 40 instructions on three qubits, the last ones set by `tail`.
Circ::Instrs long_circuit(int tail) {
  Circ::Instrs is;
  for (int i = 0; i < 36; ++i) is.push_back(i % 3 == 0 ? cx(1, 2) : (i % 3 == 1 ? h(0) : t(2)));
  for (int i = 0; i < 4; ++i) is.push_back(tail == 0 ? t(0) : (tail == 1 ? h(1) : cx(2, 0)));
  return is;
}

TEST(Simplify, OddEntriesAgreeWithLabellingEveryClassOnItsOwn) {
  // Entries a search never makes: a front permutation that is not one to
  // one, qubits beyond the map's count, permutations of other lengths. Each
  // map either simplifies as the plain route does or fails as it does.
  const P not_one_to_one = P::from_raw((0u << 0) | (0u << 3) | (1u << 6) | (3u << 24));
  struct Entry {
    std::uint64_t key;
    Circ::Instrs instrs;
    P front, back;
  };
  const std::vector<std::vector<Entry>> maps = {
      {{1, {h(0), cx(0, 1)}, not_one_to_one, P::identity(3)}, {1, {t(2)}, P::identity(3), P::identity(3)}},
      {{1, {h(4), cx(5, 0)}, P::identity(3), P::identity(3)}, {2, {cx(6, 7)}, perm({2, 0, 1}), P::identity(3)}},
      {{1, {h(0), t(1)}, perm({1, 0}), perm({1, 0})}},
      {{1, {h(0)}, P::identity(3), P::identity(2)}},
      {{1, {cx(1, 2), t(1)}, perm({2, 0, 1}), perm({0, 2, 1})}, {2, {cx(1, 2)}, perm({1, 2, 0}), P::identity(3)}},
      {{1, {t(1), h(1)}, not_one_to_one, perm({1, 2, 0})}, {2, {h(2), t(0)}, perm({1, 2, 0}), not_one_to_one}},
      // Rendering merges qubits 0 and 2 here.
      {{1, {h(0), t(2), h(2)}, P::from_raw(1u | (1u << 3) | (1u << 6) | (3u << 24)), P::identity(3)}},
      {{1, {cx(0, 1), Instr32(gates::h(), 9, EMPTY_QUBIT), cx(0, 1)}, P::identity(3), P::identity(3)}},
      // Not odd, but longer than a packed key holds, and alike for as long.
      {{1, long_circuit(0), perm({1, 2, 0}), P::identity(3)},
       {2, long_circuit(1), P::identity(3), P::identity(3)},
       {3, long_circuit(2), P::identity(3), perm({2, 1, 0})}},
  };
  const Evaluator ev = seeded(3, 4);
  for (std::size_t k = 0; k < maps.size(); ++k) {
    // Each circuit stored as a chain: its prefixes are nodes of the arena.
    auto arena = std::make_shared<NodeArena>();
    RawECCs raw(ev, arena);
    for (const Entry& e : maps[k]) {
      std::uint32_t node = NO_NODE;
      for (std::size_t i = 0; i + 1 < e.instrs.size(); ++i) node = arena->push(node, e.instrs[i]);
      raw.insert(e.key, e.front, e.back, node, e.instrs);
    }
    std::optional<std::vector<ECC>> expected, got;
    const std::string expected_failure = abort_message([&] { expected = simplified_one_by_one(raw); });
    EXPECT_EQ(abort_message([&] { got = simplify(raw).classes(); }), expected_failure) << k;
    EXPECT_EQ(got, expected) << k;
  }
}

// A map with the given circuits, each its own class under key 1, 2, ...
// (entries in the stored frame; prefixes become nodes of the arena).
RawECCs map_of(const Evaluator& ev, const std::vector<std::vector<Circ::Instrs>>& classes, P front, P back) {
  auto arena = std::make_shared<NodeArena>();
  RawECCs raw(ev, arena);
  std::uint64_t key = 1;
  for (const auto& cls : classes) {
    for (const Circ::Instrs& is : cls) {
      std::uint32_t node = NO_NODE;
      for (std::size_t i = 0; i + 1 < is.size(); ++i) node = arena->push(node, is[i]);
      raw.insert(key, front, back, node, is);
    }
    ++key;
  }
  return raw;
}

TEST(Simplify, FirstCircuitsAroundTheLengthAKeyHolds) {
  // Four bits a rank on three qubits with h, t and cx: a key holds sixteen
  // instructions, its last one in the lowest bits. Circuits of 14 to 18
  // instructions that agree up to there, singly and in classes of two, must
  // come out and sort as the plain route says.
  const Instr32 tail[] = {h(0), t(1), cx(2, 0), cx(0, 1), t(2)};
  std::vector<std::vector<Circ::Instrs>> classes;
  for (std::size_t len = 14; len <= 18; ++len) {
    for (const Instr32 last : tail) {
      Circ::Instrs is;
      for (std::size_t i = 0; i + 1 < len; ++i)
        is.push_back(i % 4 == 0 ? cx(0, 1) : (i % 4 == 1 ? h(1) : t(i % 3 == 0 ? 2 : 0)));
      is.push_back(last);
      classes.push_back({is});
      if (last == t(2)) {
        Circ::Instrs other = is;
        other.back() = h(2);
        classes.back().push_back(other);
      }
    }
  }
  std::reverse(classes.begin(), classes.end());
  const Evaluator ev = seeded(3, 8);
  for (const P front : {P::identity(3), perm({2, 0, 1})}) {
    RawECCs raw = map_of(ev, classes, front, P::identity(3));
    const std::vector<ECC> expected = simplified_one_by_one(raw);
    EXPECT_EQ(simplify(raw).classes(), expected);
    EXPECT_EQ(detail::simplify_in_runs(raw, {3, 2}, false).classes(), expected);
  }
}

TEST(Simplify, SameBytesOnAnyThreadCountAndRuns) {
  // Runs of a few classes and blocks of a few runs put many edges inside
  // one search; one thread against the whole pool.
  QuietOut quiet;
  struct Case {
    unsigned n;
    std::uint64_t max_size;
  };
  const std::vector<Gate16> gs = {gates::h(), gates::cx(), gates::t()};
  for (const Case c : {Case{3, 5}, Case{4, 4}, Case{2, 6}}) {
    const SearchResult r = generate(seeded(c.n, 31), gs, c.max_size);
    std::optional<ECCs> one;
    {
      tbb::global_control single(tbb::global_control::max_allowed_parallelism, 1);
      one = simplify(r.map);
    }
    const std::vector<std::uint8_t> bytes = eccs_to_bytes(*one);
    const std::string quartz = quartz_text(*one);
    for (const detail::RunLayout layout :
         {detail::RunLayout{1, 1}, detail::RunLayout{7, 3}, detail::RunLayout{64, 2}, detail::RunLayout{}}) {
      RawECCs copy = r.map;
      const ECCs e = detail::simplify_in_runs(copy, layout, false);
      EXPECT_EQ(eccs_to_bytes(e), bytes) << c.n << " " << layout.run;
      EXPECT_EQ(quartz_text(e), quartz);
      EXPECT_EQ(e, *one);
      const ECCs cleared = detail::simplify_in_runs(copy, layout, true);
      EXPECT_EQ(cleared, *one) << c.n << " " << layout.run;
      EXPECT_EQ(copy.num_classes(), 0u);
    }
  }
}

TEST(Simplify, SameBytesWhenTheResultTakesTheMapsPages) {
  // Large enough that the map's index and class segments, the sort words
  // and the result's arrays are mappings of their own: simplify_and_clear
  // builds the words, the sort's buffer and the result in the pages the
  // map gives back. Every class against the plain route, and the files
  // against a map that gives nothing back, on one thread and on the pool.
  QuietOut quiet;
  const std::vector<Gate16> gs = {gates::h(), gates::cx(), gates::t()};
  const SearchResult r = generate(seeded(3, 77), gs, 7);
  ASSERT_GT(r.map.num_classes(), std::size_t{1} << 17);
  const ECCs kept = simplify(r.map);
  EXPECT_EQ(kept.classes(), simplified_one_by_one(r.map));
  const std::vector<std::uint8_t> bytes = eccs_to_bytes(kept);
  const std::string quartz = quartz_text(kept);
  for (const bool single : {true, false}) {
    std::optional<tbb::global_control> one;
    if (single) one.emplace(tbb::global_control::max_allowed_parallelism, 1);
    RawECCs copy = r.map;
    const ECCs cleared = simplify_and_clear(copy);
    EXPECT_EQ(copy.num_classes(), 0u);
    EXPECT_EQ(eccs_to_bytes(cleared), bytes) << single;
    EXPECT_EQ(quartz_text(cleared), quartz) << single;
  }
}

TEST(Simplify, ClearingLeavesAnEmptyMapAlsoOnFailure) {
  QuietOut quiet;
  const Evaluator ev = seeded(3, 2);
  const std::vector<Gate16> gs = {gates::h(), gates::cx(), gates::t()};
  SearchResult r = generate(ev, gs, 3);
  const ECCs plain = simplify(r.map);
  EXPECT_EQ(simplify_and_clear(r.map), plain);
  EXPECT_EQ(r.map.num_classes(), 0u);
  EXPECT_EQ(r.map.class_index(ev.initial_key()), NO_CLASS);
  EXPECT_EQ(simplify(r.map).size(), 0u);

  // A qubit beyond any circuit fails the class (as the plain route does);
  // the map is cleared all the same.
  RawECCs bad = map_of(ev, {{{h(0)}}, {{cx(0, 1), Instr32(gates::h(), 9, EMPTY_QUBIT), cx(0, 1)}}}, P::identity(3),
                       P::identity(3));
  const std::string expected = abort_message([&] { simplified_one_by_one(bad); });
  EXPECT_NE(expected, "<no abort>");
  EXPECT_EQ(abort_message([&] { detail::simplify_in_runs(bad, {1, 1}, true); }), expected);
  EXPECT_EQ(bad.num_classes(), 0u);
}

TEST(Simplify, OneQubitClassesAreTheStablySortedRenderedCircuits) {
  // On one qubit every relabelling is the identity: the class is its
  // rendered circuits sorted stably, as before the labelling existed.
  QuietOut quiet;
  const std::vector<Gate16> gs = {gates::h(), gates::t()};
  const SearchResult r = generate(seeded(1, 3), gs, 4);
  std::vector<ECC> expected;
  for (std::size_t i = 0; i < r.map.num_classes(); ++i) {
    std::vector<Circ> cs = render_class(r.map, r.map.class_at(i));
    std::stable_sort(cs.begin(), cs.end());
    expected.push_back(ECC{cs});
  }
  std::stable_sort(expected.begin(), expected.end(),
                   [](const ECC& a, const ECC& b) { return compare_classes(a, b) < 0; });
  EXPECT_EQ(simplify(r.map).classes(), expected);
}

}  // namespace
}  // namespace vk

#include "search/raw_eccs.h"

#include <gtest/gtest.h>
#include <tbb/global_control.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <deque>
#include <set>
#include <string>
#include <vector>

#include "core/abort.h"
#include "core/hooks.h"
#include "core/rng.h"
#include "core/testing.h"
#include "eccs/eccs_file.h"
#include "eccs/quartz.h"
#include "search/bfs.h"
#include "search/pair_order.h"
#include "search/simplify.h"
#include "search/testing.h"

namespace vk {
namespace {

using Circuit = std::vector<Instr32>;

Instr32 one(Gate16 g, std::uint8_t q) { return Instr32(g, q, EMPTY_QUBIT); }
Instr32 two(Gate16 g, std::uint8_t a, std::uint8_t b) { return Instr32(g, a, b); }
Permutation perm(std::vector<std::uint8_t> v) { return Permutation::from_values(v); }

Evaluator seeded(unsigned n, std::uint64_t seed = 1) {
  Rng rng({seed, 2, 3, 4});
  return Evaluator(n, rng);
}

// Captures progress lines for the duration of a test.
struct CaptureOut : LineSink {
  std::vector<std::string> lines;
  CaptureOut() { set_line_sinks(this, nullptr); }
  ~CaptureOut() override { set_line_sinks(nullptr, nullptr); }
  void write_line(std::string_view l) override { lines.emplace_back(l); }
};

std::string texts(std::span<const Instr32> c) {
  std::string s;
  append_texts(s, c, " ");
  return s;
}

std::vector<Gate16> htcx() { return {gates::h(), gates::cx(), gates::t()}; }

TEST(NodeArena, ChainsShareParentsAndCrossSegments) {
  constexpr std::uint32_t kMany = 5000;
  NodeArena a;
  std::uint32_t prev = NO_NODE;
  for (unsigned k = 0; k < kMany + 3; ++k) prev = a.push(prev, one(gates::h(), k % 3));
  const std::uint32_t leaf = a.push(5, one(gates::t(), 1));
  EXPECT_EQ(a.size(), kMany + 4);
  EXPECT_EQ(a.instrs_of(prev).size(), kMany + 3);
  EXPECT_EQ(a.instrs_of(prev)[kMany + 1], one(gates::h(), (kMany + 1) % 3));
  EXPECT_EQ(texts(a.instrs_of(leaf)), "h(0) h(1) h(2) h(0) h(1) h(2) t(1)");
  EXPECT_TRUE(a.instrs_of(NO_NODE).empty());
  EXPECT_THROW(a.instrs_of(static_cast<std::uint32_t>(a.size())), Abort);
}

TEST(RawECCs, NewHoldsTheEmptyClass) {
  const Evaluator ev = seeded(3);
  const RawECCs raw(ev);
  ASSERT_EQ(raw.num_classes(), 1u);
  const CircuitECC& c = raw.class_at(0);
  EXPECT_EQ(c.size, 0u);
  EXPECT_TRUE(c.front_gates().empty() && c.back_gates().empty());
  ASSERT_EQ(c.circuits.size(), 1u);
  EXPECT_EQ(c.circuits[0].node, NO_NODE);
  EXPECT_EQ(c.circuits[0].front_perm, Permutation::identity(3));
  EXPECT_EQ(raw.lookup(ev.initial_key()), &c);
  EXPECT_EQ(raw.lookup(ev.initial_key() + 1), nullptr);
  EXPECT_THROW(RawECCs(seeded(6)), Abort);
}

TEST(CircuitEnds, ScanAndExtension) {
  // cx(0, 1) and h(2) open the circuit; t(1) follows cx on qubit 1.
  const Circuit c = {two(gates::cx(), 0, 1), one(gates::h(), 2), one(gates::t(), 1), one(gates::h(), 0)};
  const CircuitEnds e = CircuitEnds::of(c);
  EXPECT_EQ(texts(e.fronts), "cx(0, 1) h(2)");
  EXPECT_EQ(texts(e.backs), "h(0) t(1) h(2)");
  EXPECT_EQ(e.mask, 7u);

  // Extending by one instruction agrees with scanning the longer circuit, for
  // random circuits with instructions on no qubit, one or two.
  Rng rng({5, 6, 7, 8});
  for (int round = 0; round < 500; ++round) {
    Circuit d;
    const std::size_t len = rng.next_u64() % 7;
    for (std::size_t k = 0; k <= len; ++k) {
      const std::uint64_t r = rng.next_u64();
      const auto a = static_cast<std::uint8_t>(r % 4), b = static_cast<std::uint8_t>((a + 1 + (r >> 8) % 3) % 4);
      switch ((r >> 16) % 5) {
        case 0: d.emplace_back(gates::x(), EMPTY_QUBIT, EMPTY_QUBIT); break;
        case 1:
        case 2: d.push_back(one(gates::h(), a)); break;
        default: d.push_back(two(gates::cx(), a, b));
      }
    }
    const Instr32 last = d.back();
    d.pop_back();
    CircuitEnds x;
    x.extend(CircuitEnds::of(d), last);
    d.push_back(last);
    const CircuitEnds y = CircuitEnds::of(d);
    ASSERT_EQ(texts(x.fronts), texts(y.fronts)) << texts(d);
    ASSERT_EQ(texts(x.backs), texts(y.backs)) << texts(d);
    ASSERT_EQ(x.mask, y.mask);
  }
}

TEST(RawECCs, AdmissionRule) {
  const Evaluator ev = seeded(2);
  RawECCs raw(ev);
  const Permutation id = Permutation::identity(2), sw = perm({1, 0});
  const std::uint64_t key = 77;

  // Creating: fronts and backs of the first circuit.
  Circuit c1 = {one(gates::h(), 0), two(gates::cx(), 0, 1)};
  const auto p1 = raw.insert(key, id, id, NO_NODE, std::span(c1).first(1));  // the parent: h(0)
  ASSERT_TRUE(p1.created);
  const auto r1 = raw.insert(key + 1, id, id, p1.node, c1);
  ASSERT_TRUE(r1.created);
  const CircuitECC& k = *raw.lookup(key + 1);
  EXPECT_EQ(k.size, 2u);
  EXPECT_EQ(texts(k.front_gates()), "h(0)");
  EXPECT_EQ(texts(k.back_gates()), "cx(0, 1)");

  // h(1) relabelled through the swapped front frame is h(0): rejected although
  // its last gate is new, and no node is made for it.
  const std::size_t nodes = raw.arena().size();
  Circuit c2 = {one(gates::h(), 1), one(gates::t(), 0)};
  const auto r2 = raw.insert(key + 1, sw, id, NO_NODE, c2);
  EXPECT_FALSE(r2.created);
  EXPECT_EQ(r2.node, NO_NODE);
  EXPECT_EQ(raw.arena().size(), nodes);
  // A new last gate that relabels onto a recorded back gate: rejected too.
  Circuit c3 = {one(gates::t(), 0), two(gates::cx(), 1, 0)};
  EXPECT_EQ(raw.insert(key + 1, id, sw, NO_NODE, c3).node, NO_NODE);

  // New first and last gates: admitted, both lists grow, size stays.
  Circuit c4 = {one(gates::t(), 1), one(gates::h(), 0), one(gates::t(), 1)};
  const auto r4 = raw.insert(key + 1, sw, id, NO_NODE, c4);
  EXPECT_FALSE(r4.created);
  ASSERT_NE(r4.node, NO_NODE);
  EXPECT_EQ(texts(k.front_gates()), "h(0) t(0) h(1)");
  EXPECT_EQ(texts(k.back_gates()), "cx(0, 1) t(1) h(0)");
  ASSERT_EQ(k.circuits.size(), 2u);
  EXPECT_EQ(k.circuits[1].front_perm, sw);
  EXPECT_EQ(k.size, 2u);
  // The entry's node denotes the admitted circuit's last instruction.
  EXPECT_EQ(raw.arena()[r4.node].instr, one(gates::t(), 1));

  // A node made for an earlier pair of the same circuit is reused.
  Circuit c5 = {one(gates::x(), 0)};
  const auto r5 = raw.insert(key + 1, id, id, NO_NODE, c5, r4.node);
  EXPECT_EQ(r5.node, r4.node);
  EXPECT_EQ(k.circuits.size(), 3u);
}

// Class invariants of a finished search.
void check_classes(const Evaluator& ev, const SearchResult& r, std::uint64_t max_size, bool naive) {
  const RawECCs& raw = r.map;
  std::vector<Instr32> buf;
  std::uint64_t queued = 0;
  std::uint64_t entries = 0;
  std::size_t seen = 0;
  RawECCsPeer::for_each_keyed(raw, [&](std::uint64_t key, const CircuitECC& c) {
    ++seen;
    ASSERT_FALSE(c.circuits.empty());
    raw.instrs_of(c.circuits.front(), buf);
    EXPECT_EQ(buf.size(), c.size);
    EXPECT_LE(c.size, std::max<std::uint64_t>(max_size, 1));
    if (c.size > 0 && c.size < max_size) ++queued;
    for (const CircuitEntry& e : c.circuits) {
      raw.instrs_of(e, buf);
      // BFS: no circuit of a class is shorter than the one that created it.
      EXPECT_GE(buf.size(), c.size);
      if (!naive) {
        PermPairs pairs;
        EXPECT_EQ(ev.key_and_pairs(buf, pairs), key);
        EXPECT_NE(std::find(pairs.begin(), pairs.end(), PermPair{e.front_perm, e.back_perm}), pairs.end());
      }
      ++entries;
    }
    // Lists without duplicates.
    std::set<std::uint32_t> f, b;
    for (Instr32 x : c.front_gates()) f.insert(x.raw());
    for (Instr32 x : c.back_gates()) b.insert(x.raw());
    EXPECT_EQ(f.size(), c.front_gates().size());
    EXPECT_EQ(b.size(), c.back_gates().size());
  });
  EXPECT_EQ(seen, raw.num_classes());
  // Only class-creating circuits are extended, each once.
  EXPECT_EQ(r.counters.explored, 1 + queued);
  // Every stored circuit but the empty one owns at most one node.
  EXPECT_LE(raw.arena().size(), entries - 1);
}

TEST(Search, OptimizedClassesOnThreeQubits) {
  const Evaluator ev = seeded(3);
  const std::vector<Instr32> L = instructions_from_gates(htcx(), 3);
  for (std::uint64_t m : {0u, 1u, 2u, 3u}) {
    SCOPED_TRACE(m);
    CaptureOut out;
    const SearchResult r = search(ev, L, m);
    check_classes(ev, r, m, false);
    EXPECT_EQ(r.counters.circs, r.counters.explored * L.size());
    EXPECT_GE(r.counters.circs_perm, r.counters.circs);
  }
}

TEST(Search, NaiveIdentitiesFallIntoTheInitialClass) {
  const Evaluator ev = seeded(2);
  CaptureOut out;
  const SearchResult r = generate_naive(ev, htcx(), 3);
  check_classes(ev, r, 3, true);
  EXPECT_EQ(r.counters.circs, r.counters.circs_perm);
  const CircuitECC& init = r.map.class_at(0);
  EXPECT_EQ(init.size, 0u);
  std::vector<Instr32> buf;
  std::vector<std::string> found;
  for (const CircuitEntry& e : init.circuits) {
    r.map.instrs_of(e, buf);
    found.push_back(texts(buf));
  }
  for (const char* c : {"", "h(0) h(0)", "h(1) h(1)", "t(0) tdg(0)", "tdg(0) t(0)", "cx(0, 1) cx(0, 1)"}) {
    EXPECT_NE(std::find(found.begin(), found.end(), c), found.end()) << c;
  }
  // h(0) t(0) tdg(0) and h(0) h(1) h(1) reach the class of h(0) but share its
  // first gate: the class keeps h(0) alone.
  const CircuitECC& h0 = r.map.class_at(1);
  ASSERT_EQ(h0.circuits.size(), 1u);
  r.map.instrs_of(h0.circuits[0], buf);
  EXPECT_EQ(texts(buf), "h(0)");
}

TEST(Search, NaiveMapsAreMarkedAndReKeyedMapsAreNot) {
  // One qubit: the naive classes are the optimized ones, so re-keying works.
  const Evaluator ev = seeded(1);
  CaptureOut out;
  const SearchResult naive = generate_naive(ev, htcx(), 2);
  EXPECT_TRUE(naive.map.naive_keyed());
  EXPECT_NE(abort_message([&] {
              naive.map.require_evaluator_keys("find_equivalents");
            }).find("find_equivalents needs a map keyed by evaluator keys"),
            std::string::npos);
  EXPECT_FALSE(naive.map.switch_evaluator(ev).naive_keyed());
  EXPECT_FALSE(generate(ev, htcx(), 2).map.naive_keyed());
  EXPECT_FALSE(RawECCs(ev).naive_keyed());
}

TEST(Search, SymmetricGateOnTwoQubitsFormsOneClass) {
  const Evaluator ev = seeded(2);
  CaptureOut out;
  const std::vector<Instr32> L = {two(gates::cx(), 0, 1), two(gates::cx(), 1, 0)};
  const SearchResult r = search(ev, L, 1);
  ASSERT_EQ(r.map.num_classes(), 2u);
  const CircuitECC& c = r.map.class_at(1);
  EXPECT_EQ(c.size, 1u);
  // cx(1, 0) relabels onto the recorded cx(0, 1) in both frames.
  ASSERT_EQ(c.circuits.size(), 1u);
  EXPECT_EQ(r.counters.explored, 1u);
}

TEST(Search, ProgressEvery400Nodes) {
  const Evaluator ev = seeded(3);
  CaptureOut out;
  const std::vector<Instr32> L = instructions_from_gates(htcx(), 3);
  const SearchResult r = search(ev, L, 5);
  ASSERT_GT(r.counters.explored, 400u);
  ASSERT_EQ(out.lines.size(), (r.counters.explored + 399) / 400);
  EXPECT_EQ(out.lines[0], "#0 Exploring  (0 queued, 1 ECCs, 0 circs, 0 circs perm)");
  EXPECT_EQ(out.lines[1].rfind("#400 Exploring ", 0), 0u);
  // The counters of node 400 are those of 400 explored nodes.
  const std::string tail = std::to_string(400 * L.size()) + " circs, ";
  EXPECT_NE(out.lines[1].find(tail), std::string::npos) << out.lines[1];
}

// Everything a search produces, as text: its progress lines, counters, every
// class in order, and the simplified collection with both files.
std::string map_outputs(const std::vector<std::string>& lines, const SearchCounters& n, const RawECCs& map) {
  std::string s;
  for (const std::string& l : lines) s += l + "\n";
  s += std::to_string(n.explored) + " " + std::to_string(n.circs) + " " + std::to_string(n.circs_perm) + "\n";
  for (std::size_t i = 0; i < map.num_classes(); ++i) s += map.debug(map.class_at(i)) + "\n";
  // The nodes by number, and each entry's node number.
  for (std::size_t i = 0; i < map.arena().size(); ++i) {
    const CircuitNode& node = map.arena()[static_cast<std::uint32_t>(i)];
    s += std::to_string(node.parent) + ":" + node.instr.text() + " ";
  }
  for (std::size_t i = 0; i < map.num_classes(); ++i) {
    for (const CircuitEntry& e : map.class_at(i).circuits) s += std::to_string(e.node) + " ";
  }
  s += "\n";
  const ECCs e = simplify(map);
  s += eccs_text(e) + "\n" + quartz_text(e) + "\n";
  for (const std::uint8_t b : eccs_to_bytes(e)) s += static_cast<char>(b);
  return s;
}

std::string search_outputs(const Evaluator& ev, bool naive, std::uint64_t max_size, SearchOptions options = {},
                           const std::vector<Gate16>& gate_set = htcx()) {
  CaptureOut out;
  const SearchResult r =
      naive ? generate_naive(ev, gate_set, max_size, options) : generate(ev, gate_set, max_size, options);
  return map_outputs(out.lines, r.counters, r.map);
}

// The optimized search one circuit at a time through RawECCs::insert, as the
// batched one must behave: a queue of the class-creating circuits, each pair
// of an extension offered in turn (in the pair order on four or more qubits,
// anchored at the class's first entry or at the extension's own first pair),
// one node per stored circuit, a progress line every 400 nodes.
std::string one_by_one_outputs(const Evaluator& ev, std::uint64_t max_size) {
  CaptureOut out;
  const std::vector<Instr32> L = instructions_from_gates(htcx(), ev.nqubits());
  RawECCs raw(ev);
  SearchCounters n;
  std::deque<std::uint32_t> queue{NO_NODE};
  PairOrderer orderer;
  PermPairs pairs;
  while (!queue.empty()) {
    const std::uint32_t node = queue.front();
    queue.pop_front();
    Circuit c = raw.arena().instrs_of(node);
    if (n.explored % 400 == 0) {
      const std::string text = texts(c);
      report_progress(SearchProgress{n.explored, queue.size(), raw.num_classes(), n.circs, n.circs_perm, text});
    }
    ++n.explored;
    for (const Instr32 i : L) {
      c.push_back(i);
      const std::uint64_t key = ev.key_and_pairs(c, pairs);
      if (ev.nqubits() >= 4 && pairs.size() > 1) {
        PermPair anchor = pairs[0];
        if (const CircuitECC* k = raw.lookup(key)) anchor = {k->circuits[0].front_perm, k->circuits[0].back_perm};
        orderer.order(c, anchor, std::span<PermPair>(pairs.data(), pairs.size()));
      }
      std::uint32_t stored = NO_NODE;
      for (const auto& [front, back] : pairs) {
        const RawECCs::Inserted r = raw.insert(key, front, back, node, c, stored);
        if (r.node != NO_NODE) stored = r.node;
        if (r.created && c.size() < max_size) queue.push_back(r.node);
        ++n.circs_perm;
      }
      ++n.circs;
      c.pop_back();
    }
  }
  return map_outputs(out.lines, n, raw);
}

TEST(Search, SameResultOnAnyNumberOfThreads) {
  for (const unsigned n : {2u, 3u}) {
    for (const bool naive : {false, true}) {
      SCOPED_TRACE(std::to_string(n) + (naive ? " naive" : " optimized"));
      const Evaluator ev = seeded(n, 5);
      const std::uint64_t max_size = n == 2 ? 7 : 5;
      std::string one;
      {
        const tbb::global_control limit(tbb::global_control::max_allowed_parallelism, 1);
        one = search_outputs(ev, naive, max_size);
      }
      // Several batches of several groups each, so tasks really interleave.
      ASSERT_GE(std::count(one.begin(), one.end(), '#'), 3);
      EXPECT_EQ(search_outputs(ev, naive, max_size), one);
      const tbb::global_control limit(tbb::global_control::max_allowed_parallelism, 4);
      tbb::task_arena four(4);
      std::string more;
      four.execute([&] { more = search_outputs(ev, naive, max_size); });
      EXPECT_EQ(more, one);
    }
  }
}

// Each case gives several batches of nodes (one group of them on one qubit);
// on four and five qubits the pairs of symmetric circuits are put in order
// against classes created in the same batch.
TEST(Search, SameResultOnAnyNumberOfThreadsAndShards) {
  struct Case {
    unsigned n;
    std::uint64_t max_size;
    bool naive;
  };
  for (const Case c : {Case{1, 8, false}, Case{2, 7, false}, Case{2, 6, true}, Case{3, 5, false}, Case{4, 4, false},
                       Case{5, 3, false}}) {
    SCOPED_TRACE(std::to_string(c.n) + " qubits, max size " + std::to_string(c.max_size) + (c.naive ? " naive" : ""));
    const Evaluator ev = seeded(c.n, 9);
    const std::string one = search_outputs(ev, c.naive, c.max_size, SearchOptions{1, 1});
    for (const SearchOptions o : {SearchOptions{1, 2}, SearchOptions{2, 2}, SearchOptions{2, 3}, SearchOptions{8, 7},
                                  SearchOptions{8, 1}, SearchOptions{3, 64}}) {
      SCOPED_TRACE(std::to_string(o.threads) + " threads, " + std::to_string(o.shards) + " shards");
      EXPECT_EQ(search_outputs(ev, c.naive, c.max_size, o), one);
    }
  }
}

// The batches (evaluated ahead, admitted by shards, numbered by position)
// give what the one-by-one search gives: classes, entries, node numbers,
// progress lines, counters and files. Several batches on three qubits; pairs
// put in order against classes of the same batch on four.
TEST(Search, BatchesBehaveAsOneByOne) {
  for (const auto& [n, max_size] : {std::pair{1u, 8u}, std::pair{2u, 6u}, std::pair{3u, 6u}, std::pair{4u, 4u}}) {
    SCOPED_TRACE(std::to_string(n) + " qubits, max size " + std::to_string(max_size));
    const Evaluator ev = seeded(n, 11);
    const std::string want = one_by_one_outputs(ev, max_size);
    EXPECT_EQ(search_outputs(ev, false, max_size, SearchOptions{1, 1}), want);
    EXPECT_EQ(search_outputs(ev, false, max_size, SearchOptions{2, 3}), want);
    if (n == 3) {
      ASSERT_GT(std::count(want.begin(), want.end(), '#'), 2 * 2048 / 400);
    }
  }
}

TEST(RawECCs, ReleasingTheIndexKeepsItsShards) {
  const Evaluator ev = seeded(2);
  CaptureOut out;
  SearchResult r = generate(ev, htcx(), 3, SearchOptions{2, 3});
  const std::uint64_t key = ev.initial_key();
  ASSERT_EQ(r.map.class_index(key), 0u);
  r.map.release_index();
  EXPECT_EQ(r.map.num_shards(), 3u);
  EXPECT_EQ(r.map.class_index(key), NO_CLASS);
  EXPECT_EQ(r.map.lookup(key), nullptr);
}

bool g_stop = false;
bool stop_hook() { return g_stop; }

TEST(Search, InterruptStopsTheSearch) {
  const Evaluator ev = seeded(3);
  CaptureOut out;
  g_stop = true;
  set_interrupt_hook(&stop_hook);
  EXPECT_THROW(generate(ev, htcx(), 4), Interrupted);
  set_interrupt_hook(nullptr);
  g_stop = false;
}

TEST(Search, InstructionList) {
  const Gate16 h = gates::h(), t = gates::t(), tdg = gates::tdg(), cx = gates::cx(), x = gates::x();
  // tdg is added after t's adjoint lookup; the repeated x stays repeated; h,
  // x and cx are their own adjoints.
  const std::vector<Gate16> g = {cx, t, x, h, x};
  EXPECT_EQ(texts(instructions_from_gates(g, 2)),
            "h(0) x(0) x(0) t(0) tdg(0) h(1) x(1) x(1) t(1) tdg(1) cx(0, 1) cx(1, 0)");
  EXPECT_EQ(texts(instructions_from_gates(g, 3)),
            "h(0) x(0) x(0) t(0) tdg(0) h(1) x(1) x(1) t(1) tdg(1) cx(0, 1) cx(1, 0) "
            "h(2) x(2) x(2) t(2) tdg(2) cx(0, 2) cx(1, 2) cx(2, 0) cx(2, 1)");
  EXPECT_TRUE(instructions_from_gates(std::vector<Gate16>{tdg}, 0).empty());
  // Gates with three qubits are refused before anything runs.
  DenseMatrix m{8, 8, std::vector<std::complex<double>>(64)};
  for (std::size_t i = 0; i < 8; ++i) m.at(i, i ^ (i >= 6 ? 1 : 0)) = 1;
  const Gate16 ccx = register_gate("ccx_test", {}, m);
  EXPECT_EQ(abort_message([&] { instructions_from_gates(std::vector<Gate16>{h, ccx}, 3); }),
            "Only 1 and 2 qubit instructions are supported");
}

TEST(RawECCs, FindEquivalentsInTheLabelsOfTheQuery) {
  const Evaluator ev = seeded(3);
  CaptureOut out;
  const SearchResult r = generate(ev, htcx(), 3);
  // Every stored circuit, relabelled and queried, lists circuits that act as
  // the query does (same key as the query with its trailing permutation
  // undone by a swap-free relabelling is checked through the evaluator).
  const Circuit q = {two(gates::cx(), 2, 0), one(gates::h(), 2), two(gates::cx(), 2, 1)};
  const auto eq = r.map.find_equivalents(ev, q);
  ASSERT_TRUE(eq.has_value());
  ASSERT_FALSE(eq->empty());
  // Instructions plus their trailing permutation, as a state transformation,
  // agree with the query on the reference state.
  auto run = [&](const Circ& c) {
    StateVec s = ev.reference_state();
    for (Instr32 i : c.instrs) s.apply_instr(i);
    s.permute_qubits(c.perm);
    s.normalize_arg();
    return s;
  };
  StateVec want = ev.reference_state();
  for (Instr32 i : q) want.apply_instr(i);
  want.normalize_arg();
  for (const Circ& c : *eq) EXPECT_TRUE(run(c) == want) << c.debug();

  const Circuit absent = {one(gates::h(), 0), one(gates::t(), 0), one(gates::h(), 0), one(gates::t(), 0),
                          one(gates::h(), 0)};
  EXPECT_FALSE(r.map.find_equivalents(ev, absent).has_value());
  const auto empty = r.map.find_equivalents(ev, {});
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->size(), r.map.class_at(0).circuits.size());
}

TEST(RawECCs, ComputeNextKey) {
  const Evaluator ev = seeded(2);
  CaptureOut out;
  const SearchResult r = generate(ev, htcx(), 2);
  const std::uint64_t k_h = ev.key(Circuit{one(gates::h(), 0)});
  EXPECT_EQ(r.map.compute_next_key(ev, ev.initial_key(), one(gates::h(), 1)), k_h);
  const auto next = r.map.compute_next_key(ev, k_h, two(gates::cx(), 0, 1));
  EXPECT_EQ(next, ev.key(Circuit{one(gates::h(), 0), two(gates::cx(), 0, 1)}));
  // Beyond the searched size and for unknown keys: nothing.
  EXPECT_FALSE(r.map.compute_next_key(ev, *next, one(gates::t(), 1)).has_value());
  EXPECT_FALSE(r.map.compute_next_key(ev, k_h ^ 1, one(gates::h(), 0)).has_value());
}

TEST(RawECCs, SwitchEvaluator) {
  const Evaluator ev = seeded(3);
  CaptureOut out;
  const SearchResult r = generate(ev, htcx(), 3);
  const RawECCs& a = r.map;
  const RawECCs same = a.switch_evaluator(ev);
  EXPECT_EQ(RawECCsPeer::shared_arena(same), RawECCsPeer::shared_arena(a));
  ASSERT_EQ(same.num_classes(), a.num_classes());
  RawECCsPeer::for_each_keyed(a, [&](std::uint64_t key, const CircuitECC& x) {
    const CircuitECC* y = same.lookup(key);
    ASSERT_NE(y, nullptr);
    EXPECT_EQ(y->size, x.size);
    EXPECT_TRUE(y->front_gates().empty() && y->back_gates().empty());
    ASSERT_EQ(y->circuits.size(), x.circuits.size());
    for (std::size_t j = 0; j < x.circuits.size(); ++j) EXPECT_EQ(y->circuits[j].node, x.circuits[j].node);
  });
  // Another evaluator: same classes, new keys.
  const Evaluator other = seeded(3, 99);
  const RawECCs b = a.switch_evaluator(other);
  EXPECT_EQ(b.num_classes(), a.num_classes());
  EXPECT_EQ(b.lookup(other.initial_key()), &b.class_at(0));
  std::vector<Instr32> buf;
  RawECCsPeer::for_each_keyed(b, [&](std::uint64_t key, const CircuitECC& c) {
    b.instrs_of(c.circuits.back(), buf);
    EXPECT_EQ(other.key(buf), key);
  });
}

TEST(RawECCs, SwitchEvaluatorFailures) {
  const Evaluator ev = seeded(2);
  const Permutation id = Permutation::identity(2);
  {
    // Two circuits of different action in one class.
    RawECCs raw(ev);
    raw.insert(5, id, id, NO_NODE, Circuit{one(gates::h(), 0)});
    raw.insert(5, id, id, NO_NODE, Circuit{one(gates::t(), 0)});
    EXPECT_EQ(abort_message([&] { raw.switch_evaluator(ev); }), "Inconsistent ECC detected during evaluator switch");
  }
  {
    // Two classes of one action.
    RawECCs raw(ev);
    const auto n = raw.insert(5, id, id, NO_NODE, Circuit{one(gates::h(), 0)});
    const auto m = raw.insert(6, id, id, n.node, Circuit{one(gates::h(), 0), one(gates::h(), 0)});
    raw.insert(7, id, id, m.node, Circuit{one(gates::h(), 0), one(gates::h(), 0), one(gates::h(), 0)});
    const PermPair p = ev.evaluate_first(Circuit{one(gates::h(), 0)}).pair;
    EXPECT_EQ(abort_message([&] { raw.switch_evaluator(ev); }),
              "Hash collision detected during evaluator switch: CircuitECC { size: 1, front_gates: [], "
              "back_gates: [], circuits: [CircuitEntry { node: [h(0)], front_perm: " +
                  p.first.text() + ", back_perm: " + p.second.text() +
                  " }] } vs CircuitECC { size: 3, front_gates: [h(0)], back_gates: [h(0)], circuits: "
                  "[CircuitEntry { node: [h(0), h(0), h(0)], front_perm: (0 1), back_perm: (0 1) }] }");
  }
}

// ---- the pair order in searches ----------------------------------------------

ECCs simplified(unsigned n, std::uint64_t seed, const std::vector<Gate16>& gate_set, std::uint64_t m, PairOrder order,
                SearchCounters* counters = nullptr) {
  const Evaluator ev = seeded(n, seed);
  CaptureOut out;
  const SearchResult r = search(ev, instructions_from_gates(gate_set, n), m, nullptr, order);
  if (counters != nullptr) *counters = r.counters;
  return simplify(r.map);
}

struct GateSetCase {
  std::vector<Gate16> gates;
  unsigned n;
  std::uint64_t max_size;
};

TEST(PairOrder, UpToThreeQubitsTheEvaluatorsOrderIsSharedByEvaluators) {
  // Why the search keeps the evaluator's order there: separate evaluators
  // already agree, also at sizes where the rendered order would keep other
  // placements (cx, h at size 6).
  const std::vector<GateSetCase> cases = {{htcx(), 2, 5}, {htcx(), 3, 5}, {{gates::cx(), gates::h()}, 3, 6}};
  for (const GateSetCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.n) + " qubits, size " + std::to_string(c.max_size));
    SearchCounters a, b;
    const ECCs first = simplified(c.n, 1, c.gates, c.max_size, PairOrder::rendered, &a);
    for (std::uint64_t seed : {2u, 13u}) {
      EXPECT_EQ(simplified(c.n, seed, c.gates, c.max_size, PairOrder::rendered, &b), first) << "seed " << seed;
      EXPECT_EQ(std::tie(a.explored, a.circs, a.circs_perm), std::tie(b.explored, b.circs, b.circs_perm));
    }
  }
}

TEST(PairOrder, SeparateEvaluatorsGiveOneResultOnFourAndFiveQubits) {
  // Evaluators under which the evaluator's own order keeps different
  // placements (the seeds after the first are chosen so).
  const std::vector<GateSetCase> cases = {{htcx(), 4, 4}, {{gates::cx()}, 5, 4}};
  const std::vector<std::vector<std::uint64_t>> seeds = {{1, 13, 16}, {1, 3, 4, 6}};
  for (std::size_t k = 0; k < cases.size(); ++k) {
    const auto& [gate_set, n, m] = cases[k];
    SCOPED_TRACE(std::to_string(n) + " qubits");
    const ECCs first = simplified(n, seeds[k][0], gate_set, m, PairOrder::rendered);
    const ECCs first_found = simplified(n, seeds[k][0], gate_set, m, PairOrder::discovery);
    for (std::size_t i = 1; i < seeds[k].size(); ++i) {
      const std::uint64_t seed = seeds[k][i];
      const ECCs e = simplified(n, seed, gate_set, m, PairOrder::rendered);
      EXPECT_EQ(e, first) << "seed " << seed;
      const ECCs f = simplified(n, seed, gate_set, m, PairOrder::discovery);
      // The same classes either way; only the placements kept differ.
      EXPECT_EQ(f.size(), e.size());
      EXPECT_NE(f, first_found) << "seed " << seed;
    }
  }
}

}  // namespace
}  // namespace vk

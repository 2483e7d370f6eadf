#include "prover/prover_file.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "core/abort.h"
#include "identity/testing.h"
#include "io/postcard.h"
#include "io/testing.h"

namespace vk {
namespace {

using P = Permutation;
using Bytes = std::vector<std::uint8_t>;

Instr32 h(std::uint8_t q) { return Instr32(gates::h(), q, EMPTY_QUBIT); }
Instr32 t(std::uint8_t q) { return Instr32(gates::t(), q, EMPTY_QUBIT); }
Instr32 cx(std::uint8_t a, std::uint8_t b) { return Instr32(gates::cx(), a, b); }
IdentityCirc id(Circ::Instrs v, P p) { return IdentityCirc::unchecked(Circ(std::move(v), p)); }

// Members of known and rule keys in a deliberately scrambled order; equal
// content in another order must give the same file.
std::vector<Circ> sample_circuits() {
  return {
      Circ({cx(0, 1), h(0), cx(0, 1), h(0)}, P::identity(2)),
      Circ({h(0), h(0)}, P::identity(1)),
      Circ({t(0), t(0), t(0), t(0), t(0), t(0), t(0), t(0)}, P::identity(1)),
      Circ({h(1), h(1)}, P::from_values(std::vector<std::uint8_t>{1, 0})),
      Circ({}, P::identity(0)),
      Circ({h(0), t(0)}, P::identity(1)),
  };
}

IdentityProver sample_prover(bool reversed) {
  const std::vector<Circ> cs = sample_circuits();
  std::vector<std::pair<Circ, std::vector<Circ>>> rules;
  for (std::size_t i = 0; i < cs.size(); ++i) {
    // Each list keeps its own order, which is the order rewrites are tried in.
    rules.push_back({cs[i], {cs[(i + 1) % cs.size()], cs[(i + 2) % cs.size()]}});
  }
  std::vector<Circ> members = cs;
  if (reversed) {
    std::reverse(members.begin(), members.end());
    std::reverse(rules.begin(), rules.end());
  }
  IdentityProver p;
  p.assumptions = {id({h(0), h(0)}, P::identity(1)), id({cx(0, 1), cx(0, 1)}, P::identity(2))};
  for (const Circ& c : members) p.known.insert(c);
  for (const auto& [key, list] : rules) p.rules.set(key, list);
  return p;
}

TEST(ProverFile, ByteExamples) {
  EXPECT_EQ(prover_to_bytes(IdentityProver{}), (Bytes{0x00, 0x00, 0x00}));

  IdentityProver p;
  p.assumptions.push_back(id({h(0), h(0)}, P::identity(1)));
  const Bytes expected{0x01, 0x02, 0x01, 0x68, 0x00, 0xFF, 0x01, 0x68, 0x00, 0xFF, 0x80, 0x80, 0x80, 0x08, 0x00, 0x00};
  EXPECT_EQ(prover_to_bytes(p), expected);
  Bytes trailing = expected;
  trailing.push_back(0x07);
  EXPECT_EQ(prover_from_bytes(trailing), p);
}

TEST(ProverFile, EqualProversGiveTheSameBytesWhateverTheirOrder) {
  const IdentityProver a = sample_prover(false);
  const IdentityProver b = sample_prover(true);
  ASSERT_EQ(a, b);
  const Bytes bytes = prover_to_bytes(a);
  EXPECT_EQ(prover_to_bytes(b), bytes);

  const IdentityProver back = prover_from_bytes(bytes);
  EXPECT_EQ(back, a);
  EXPECT_EQ(back.assumptions, a.assumptions);
  EXPECT_EQ(prover_to_bytes(back), bytes);
}

// The known section read back as a plain sequence of circuits.
std::vector<Circ> written_known(const IdentityProver& p) {
  const Bytes bytes = prover_to_bytes(p);
  SpanSource src(bytes);
  PostcardReader<SpanSource> r(src);
  EXPECT_EQ(r.count(), 0u);
  std::vector<Circ> written;
  r.seq([&](auto& rr) {
    Circ c;
    read_circ_fields(rr, c.instrs, c.perm);
    written.push_back(c);
  });
  return written;
}

TEST(ProverFile, KnownIsWrittenInCircuitOrder) {
  IdentityProver p;
  std::vector<Circ> cs = sample_circuits();
  for (const Circ& c : cs) p.known.insert(c);
  std::sort(cs.begin(), cs.end());
  EXPECT_EQ(written_known(p), cs);
}

// Random circuits up to 20 instructions (past the 15 the packed sort key
// holds) over few gates, and over every catalogue gate on eight qubits (more
// distinct instructions than one-byte ranks can tell apart), with shared
// prefixes and permutation-only differences.
TEST(ProverFile, CircuitOrderOnRandomCircuits) {
  std::mt19937_64 rng(11);
  for (const Gate16 gate_count : {Gate16{3}, Gate16{23}}) {
    std::vector<Circ> cs;
    for (int i = 0; i < 400; ++i) {
      const std::size_t len = rng() % 21;
      Circ::Instrs v;
      for (std::size_t j = 0; j < len; ++j) {
        const auto g = static_cast<Gate16>(rng() % gate_count);
        const auto a = static_cast<std::uint8_t>(rng() % 8);
        const auto b = static_cast<std::uint8_t>((a + 1 + rng() % 7) % 8);
        v.emplace_back(g, a, rng() % 2 ? b : EMPTY_QUBIT);
      }
      std::vector<std::uint8_t> perm = {0, 1, 2, 3, 4, 5, 6, 7};
      if (rng() % 2) std::shuffle(perm.begin(), perm.end(), rng);
      cs.emplace_back(v, P::from_values(perm));
      if (i % 3 == 0 && len > 0) {
        // Same instructions, other permutation; and a shared prefix.
        cs.emplace_back(v, P::from_values(std::vector<std::uint8_t>{1, 0, 2, 3, 4, 5, 6, 7}));
        v.back() = Instr32(gates::h(), 0, EMPTY_QUBIT);
        cs.emplace_back(v, P::identity(8));
      }
    }
    std::shuffle(cs.begin(), cs.end(), rng);
    IdentityProver p;
    for (const Circ& c : cs) p.known.insert(c);
    std::sort(cs.begin(), cs.end());
    cs.erase(std::unique(cs.begin(), cs.end()), cs.end());
    EXPECT_EQ(written_known(p), cs) << gate_count;
  }
}

// Records written in bulk are the bytes of the generic encoding rules, and a
// file of many 8192-byte buffers (records across their boundaries) reads back
// as the same prover: random circuits over every catalogue gate.
TEST(ProverFile, BulkRecordsAreTheGenericEncoding) {
  std::mt19937_64 rng(5);
  auto random_circ = [&rng] {
    Circ::Instrs v;
    for (std::size_t j = 0, len = rng() % 18; j < len; ++j) {
      const auto a = static_cast<std::uint8_t>(rng() % 8);
      v.emplace_back(static_cast<Gate16>(rng() % 23), a,
                     rng() % 2 ? static_cast<std::uint8_t>((a + 1 + rng() % 7) % 8) : EMPTY_QUBIT);
    }
    std::vector<std::uint8_t> perm = {0, 1, 2, 3, 4, 5, 6, 7};
    std::shuffle(perm.begin(), perm.end(), rng);
    return Circ(v, P::from_values(perm));
  };
  IdentityProver p;
  std::vector<Circ> known, keys;
  for (int i = 0; i < 3; ++i) p.assumptions.push_back(IdentityCirc::unchecked(random_circ()));
  for (int i = 0; i < 1500; ++i) known.push_back(random_circ());
  for (const Circ& c : known) p.known.insert(c);
  for (int i = 0; i < 300; ++i) {
    keys.push_back(random_circ());
    std::vector<Circ> list;
    for (std::size_t j = 0, n = rng() % 4; j < n; ++j) list.push_back(random_circ());
    p.rules.set(keys.back(), list);
  }
  std::sort(known.begin(), known.end());
  known.erase(std::unique(known.begin(), known.end()), known.end());
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());

  Bytes expected;
  VectorSink sink(expected);
  PostcardWriter<VectorSink> w(sink);
  w.count(p.assumptions.size());
  for (const IdentityCirc& a : p.assumptions) write_circ_fields(w, a.inner().instrs, a.inner().perm);
  w.count(known.size());
  for (const Circ& c : known) write_circ_fields(w, c.instrs, c.perm);
  w.count(keys.size());
  for (const Circ& k : keys) {
    write_circ_fields(w, k.instrs, k.perm);
    const std::vector<Circ> list = p.rules.entry(*p.rules.find(k)).list();
    w.count(list.size());
    for (const Circ& c : list) write_circ_fields(w, c.instrs, c.perm);
  }
  EXPECT_EQ(prover_to_bytes(p), expected);
  ASSERT_GT(expected.size(), 8u * 8192);

  const std::string path = ::testing::TempDir() + "/bulk_records_" + std::to_string(::getpid()) + ".bin";
  dump_prover_postcard(p, path);
  EXPECT_EQ(load_prover_postcard(path), p);
  std::remove(path.c_str());
  EXPECT_EQ(prover_from_bytes(expected), p);
}

TEST(ProverFile, LaterDuplicatesMergeOrReplace) {
  // known: the same circuit twice; rules: the same key twice, the later list wins.
  const Circ hh({h(0), h(0)}, P::identity(1));
  const Circ ht({h(0), t(0)}, P::identity(1));
  IdentityProver a;
  a.known.insert(hh);
  a.rules.set(hh, {ht});

  // Build the file by hand through the writer.
  Bytes hand;
  VectorSink sink(hand);
  PostcardWriter<VectorSink> w(sink);
  w.count(0);
  w.count(2);
  write_circ_fields(w, hh.instrs, hh.perm);
  write_circ_fields(w, hh.instrs, hh.perm);
  w.count(2);
  write_circ_fields(w, hh.instrs, hh.perm);
  w.count(1);
  write_circ_fields(w, hh.instrs, hh.perm);
  write_circ_fields(w, hh.instrs, hh.perm);
  w.count(1);
  write_circ_fields(w, ht.instrs, ht.perm);
  const IdentityProver loaded = prover_from_bytes(hand);
  EXPECT_EQ(loaded.known.size(), 1u);
  ASSERT_EQ(loaded.rules.size(), 1u);
  EXPECT_EQ(loaded.rules.entry(0).list(), std::vector<Circ>{ht});
  EXPECT_EQ(loaded, a);

  // Rule entries are taken in a batch at a time: a key again far later (in
  // another batch) still replaces its list in place, and the last, partial
  // batch is taken in too.
  const auto filler = [](std::uint32_t i) {
    Circ::Instrs v;
    for (unsigned k = 0; k < 12; ++k) v.push_back((i >> k) & 1 ? t(0) : h(0));
    return Circ(v, P::identity(1));
  };
  Bytes many;
  VectorSink many_sink(many);
  PostcardWriter<VectorSink> m(many_sink);
  m.count(0);
  m.count(0);
  constexpr std::uint32_t kFillers = 2500;
  m.count(kFillers + 2);
  IdentityProver b;
  const auto entry = [&](const Circ& key, const std::vector<Circ>& list) {
    write_circ_fields(m, key.instrs, key.perm);
    m.count(list.size());
    for (const Circ& c : list) write_circ_fields(m, c.instrs, c.perm);
    b.rules.set(key, list);
  };
  entry(hh, {ht});
  for (std::uint32_t i = 0; i < kFillers; ++i)
    entry(filler(i), i % 3 == 0 ? std::vector<Circ>{hh} : std::vector<Circ>{});
  entry(hh, {ht, hh});
  const IdentityProver many_loaded = prover_from_bytes(many);
  ASSERT_EQ(many_loaded.rules.size(), kFillers + 1);
  EXPECT_EQ(many_loaded.rules.entry(0).list(), (std::vector<Circ>{ht, hh}));
  // Filler i is entry i + 1; 2499 is a multiple of 3, 2498 is not.
  EXPECT_EQ(many_loaded.rules.entry(kFillers).list(), (std::vector<Circ>{hh}));
  EXPECT_EQ(many_loaded.rules.entry(kFillers - 1).list(), (std::vector<Circ>{}));
  EXPECT_EQ(many_loaded, b);
}

TEST(ProverFile, EveryTruncationFails) {
  const Bytes full = prover_to_bytes(sample_prover(false));
  for (std::size_t n = 0; n < full.size(); ++n) {
    const Bytes cut(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(n));
    EXPECT_THROW(prover_from_bytes(cut), CodecError) << n;
  }
}

TEST(ProverFile, DamagedFilesFailCleanly) {
  const Bytes full = prover_to_bytes(sample_prover(false));
  std::mt19937_64 rng(7);
  for (int round = 0; round < 3000; ++round) {
    Bytes b = full;
    const int flips = 1 + static_cast<int>(rng() % 4);
    for (int i = 0; i < flips; ++i) b[rng() % b.size()] = static_cast<std::uint8_t>(rng());
    try {
      (void)prover_from_bytes(b);
    } catch (const CodecError&) {
    } catch (const Abort& e) {
      EXPECT_EQ(std::string(e.what()).rfind("Failed to deserialize Gate16 from ", 0), 0u) << e.what();
    }
  }
}

TEST(ProverFile, HugeCountsAreRefusedBeforeAllocating) {
  // A count of 2^62 assumptions, and an instruction count of a billion.
  EXPECT_THROW(prover_from_bytes(Bytes{0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x40, 0, 0}), CodecError);
  EXPECT_THROW(prover_from_bytes(Bytes{0x01, 0x80, 0x94, 0xEB, 0xDC, 0x03, 0, 0, 0}), CodecError);
}

}  // namespace
}  // namespace vk

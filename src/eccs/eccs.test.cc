/*
 * Pins down the observable behaviour of equivalence class collections: the exact bytes of the
 * binary file, the Quartz text, the order of classes, their printed form, the randomized check and
 * the derived identities. Small classes are built from the gate helpers and compared with literal
 * bytes or strings, so a change of format shows up even when writer and reader still agree with
 * each other. Larger generated collections cover buffer ends and key sorting. The generators use
 * fixed seeds or plain counting, so a failure repeats.
 */
#include "eccs/eccs.h"

#include <gtest/gtest.h>

#include <unistd.h>
#include <algorithm>
#include <charconv>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "core/abort.h"
#include "eccs/eccs_file.h"
#include "eccs/quartz.h"
#include "io/postcard.h"

namespace vk {
namespace {

using P = Permutation;
using Bytes = std::vector<std::uint8_t>;

// A one-qubit gate must fill its second slot with EMPTY_QUBIT, which the file stores as the byte
// FF.
Instr32 h(std::uint8_t q) { return Instr32(gates::h(), q, EMPTY_QUBIT); }
Instr32 x(std::uint8_t q) { return Instr32(gates::x(), q, EMPTY_QUBIT); }
Instr32 cx(std::uint8_t a, std::uint8_t b) { return Instr32(gates::cx(), a, b); }
P perm(std::vector<std::uint8_t> v) { return P::from_values(v); }

// Read in order, the bytes are the class count, each class's circuit count, each circuit's
// instructions and permutation word, and last the qubit count. The word is a varint: 88 80 80 10
// is 8 + (16 << 21) = 0x02000008, that is length 2 from bit 24 up and entry 1 holding 1 at bit 3.
TEST(EccsPostcard, ByteExamples) {
  EXPECT_EQ(eccs_to_bytes(ECCs{{}, 0}), (Bytes{0x00, 0x00}));
  const ECCs one{{ECC{{Circ({}, P::identity(2))}}}, 2};
  EXPECT_EQ(eccs_to_bytes(one), (Bytes{0x01, 0x01, 0x00, 0x88, 0x80, 0x80, 0x10, 0x02}));
  // The extra FF shows that decoding stops after the qubit count and leaves what follows unread.
  EXPECT_EQ(eccs_from_bytes(Bytes{0x01, 0x01, 0x00, 0x88, 0x80, 0x80, 0x10, 0x02, 0xFF}), one);
  const ECCs hclass{{ECC{{Circ({h(0)}, P::identity(1))}}}, 1};
  // ... 01 (one instruction) 01 68 00 FF (h on qubit 0) ...
  EXPECT_EQ(eccs_to_bytes(hclass), (Bytes{0x01, 0x01, 0x01, 0x01, 0x68, 0x00, 0xFF, 0x80, 0x80, 0x80, 0x08, 0x01}));
}

// The qubit count comes last, so even a cut of one byte must fail. The class without circuits
// checks that a zero count round-trips.
TEST(EccsPostcard, EveryTruncationFails) {
  const ECCs e{{ECC{{Circ({h(0), cx(0, 1)}, perm({1, 0})), Circ({}, P::identity(2))}}, ECC{}}, 2};
  const Bytes full = eccs_to_bytes(e);
  EXPECT_EQ(eccs_from_bytes(full), e);
  for (std::size_t n = 0; n < full.size(); ++n) {
    const Bytes cut(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(n));
    EXPECT_THROW(eccs_from_bytes(cut), CodecError) << n;
  }
}

TEST(EccsPostcard, HugeCountsAreRefusedBeforeAllocating) {
  // A billion classes, then a billion circuits in one class, in a few bytes.
  EXPECT_THROW(eccs_from_bytes(Bytes{0x80, 0x94, 0xEB, 0xDC, 0x03, 0, 0, 0, 0, 0}), CodecError);
  // CodecError is demanded by type: an attempt to allocate that ended in bad_alloc would fail the
  // test.
  EXPECT_THROW(eccs_from_bytes(Bytes{0x01, 0x80, 0x94, 0xEB, 0xDC, 0x03, 0, 0, 0, 0}), CodecError);
}

TEST(EccsPostcard, FileOfManyBuffersReadsBackWhateverTheShapes) {
  // The reader decodes the common shapes in place and the rest through the
  // general rules; both must agree everywhere in a file of many buffers:
  // names of 1 to 10 bytes, counts past 127, permutation words of one to
  // five varint bytes, and records cut by the buffer's end.
  const Gate16 g8 = *lookup_by_display_name("rz(pi/3)");
  const Gate16 g9 = *lookup_by_display_name("rz(-pi/3)");
  const Gate16 g10 = *lookup_by_display_name("rz(-pi/16)");
  // The display names are 1, 2, 3, 8, 9 and 10 bytes long.
  const Gate16 pool[] = {gates::h(), gates::cx(), gates::tdg(), g8, g9, g10};
  // As varints these words take 4, 1, 2, 3 and 5 bytes. Most are no real permutations; that does
  // not matter here, because the file carries the raw word and nothing composes it.
  const P words[] = {P::identity(3), P::from_raw(5), P::from_raw(300), P::from_raw(1u << 20), P::from_raw(0xF0000001u)};
  std::mt19937 rng(17);
  std::vector<ECC> classes;
  for (int k = 0; k < 700; ++k) {
    ECC c;
    // 130 circuits, and 140 instructions below, need a two-byte count. Class 0 gets both.
    const unsigned m = k % 97 == 0 ? 130 : 1 + rng() % 3;
    for (unsigned j = 0; j < m; ++j) {
      Circ::Instrs is;
      const unsigned len = k % 89 == 0 ? 140 : rng() % 12;
      for (unsigned i = 0; i < len; ++i) {
        const Gate16 g = pool[rng() % 6];
        // The second qubit is 2 and the first 0 or 1, so a cx never names one qubit twice.
        is.push_back(g == gates::cx() ? cx(rng() % 2, 2)
                                      : Instr32(g, static_cast<std::uint8_t>(rng() % 3), EMPTY_QUBIT));
      }
      c.circuits.emplace_back(is, words[rng() % 5]);
    }
    classes.push_back(c);
  }
  const ECCs e(classes, 3);
  const Bytes bytes = eccs_to_bytes(e);
  // Guards the test itself: a smaller file would not cross enough buffer ends.
  ASSERT_GT(bytes.size(), 20u * 8192);
  const std::string path = testing::TempDir() + "/many_buffers_" + std::to_string(::getpid()) + ".eccs";
  dump_postcard(e, path);
  EXPECT_EQ(load_postcard_eccs(path), e);
  EXPECT_EQ(eccs_from_bytes(bytes), e);
  // Cut around buffer ends and elsewhere: always a decoding failure.
  for (const std::size_t n : {std::size_t{8190}, std::size_t{8192}, std::size_t{8193}, 3 * std::size_t{8192} - 5,
                              bytes.size() / 2, bytes.size() - 1}) {
    // Overwrites the same file with only the first n bytes, so the cut falls just before, on or
    // after a buffer's end.
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fwrite(bytes.data(), 1, n, f), n);
    std::fclose(f);
    EXPECT_THROW(load_postcard_eccs(path), CodecError) << n;
  }
  std::remove(path.c_str());
}

TEST(Quartz, KeysOfManyClassesInByteOrder) {
  // Indices of one to four hex digits, classes skipped here and there, and
  // classes of up to eleven groups (group 10 sorts before group 2).
  const ECC single{{Circ({cx(0, 1)}, P::identity(4))}};
  const auto& perms = all_permutations(4);
  std::vector<ECC> classes;
  std::vector<std::string> expected;
  for (std::size_t k = 0; k < 5000; ++k) {
    // A skipped class still uses up its index: class 3 has no key, and the next one is 4_0.
    if (k % 7 == 3) {
      classes.push_back(single);
      continue;
    }
    // One or two groups, or eleven; a group per distinct permutation.
    const std::size_t groups = k % 501 == 0 ? 11 : 1 + k % 2;
    ECC c;
    // Circuit g holds g gates and the g-th permutation, so every circuit opens a group of its own.
    for (std::size_t g = 0; g < groups; ++g) c.circuits.emplace_back(Circ::Instrs(g, h(0)), perms[g]);
    // Shares the permutation of group 0, so it adds no group but gives a class with one group the
    // second circuit it needs to be written.
    c.circuits.emplace_back(Circ::Instrs{h(1)}, perms[0]);
    char hex[24];
    const auto end = std::to_chars(hex, hex + sizeof hex, k, 16).ptr;
    for (std::size_t g = 0; g < groups; ++g) expected.push_back(std::string(hex, end) + "_" + std::to_string(g));
    classes.push_back(c);
  }
  // Byte order is not numeric order: 0_10 comes before 0_2, and 10_0 before 1_0 because the digit
  // 0 sorts below the underscore, while 1a_0 comes after 1_0.
  std::sort(expected.begin(), expected.end());
  const std::string text = quartz_text(ECCs{classes, 4});
  std::vector<std::string> keys;
  // Every key is followed by ":[[["; nothing else in the document is.
  for (std::size_t at = text.find("\":[[["); at != std::string::npos; at = text.find("\":[[[", at + 1)) {
    // The match sits on the closing quote, so the search for the opening one starts one byte
    // earlier.
    const std::size_t open = text.rfind('"', at - 1);
    keys.push_back(text.substr(open + 1, at - open - 1));
  }
  EXPECT_EQ(keys, expected);
}

TEST(EccOrder, ClassOrderComparesKeysBeforeCounts) {
  const ECC a{{Circ({h(0), x(0)}, P::identity(1))}};
  const ECC b{{Circ({x(0)}, P::identity(1))}};
  // The first instruction decides, h before x, although a has two instructions and b only one.
  EXPECT_TRUE(compare_classes(a, b) < 0);
  EXPECT_LT(Circ(b.circuits[0]), Circ(a.circuits[0]));  // the circuit order is the other way
  const ECC prefix{{Circ({h(0)}, P::identity(1))}};
  EXPECT_TRUE(compare_classes(prefix, a) < 0);
  const ECC longer{{Circ({h(0)}, P::identity(1)), Circ({}, P::identity(1))}};
  EXPECT_TRUE(compare_classes(prefix, longer) < 0);
  EXPECT_TRUE(compare_classes(longer, longer) == 0);
  // Equal instructions: the permutation word decides.
  EXPECT_TRUE(compare_classes(ECC{{Circ({}, perm({1, 0}))}}, ECC{{Circ({}, P::identity(2))}}) < 0);
}

TEST(EccText, RelativeFormsAndSkippedClasses) {
  // Relative to the first circuit's permutation, the first and third read as the identity and get
  // no swap, while the stored identity of the second becomes {1, 0} and prints as swap(0, 1). The
  // third has no gates either, hence the line with only a comma.
  const ECC c{{Circ({cx(0, 1)}, perm({1, 0})), Circ({cx(1, 0)}, P::identity(2)), Circ({}, perm({1, 0}))}};
  EXPECT_EQ(ecc_text(c), "ECC {\n\tcx(0, 1),\n\tcx(1, 0) swap(0, 1),\n\t,\n}");
  const ECCs e{{ECC{{Circ({}, P::identity(1))}}, c, c}, 2};
  EXPECT_EQ(eccs_text(e), ecc_text(c) + " & " + ecc_text(c));
  // Joining texts skips a class without circuits, whereas printing that class alone aborts.
  EXPECT_EQ(eccs_text(ECCs{{ECC{}}, 1}), "");
  EXPECT_THROW(ecc_text(ECC{}), Abort);
  // A word read from a file that claims 15 entries is refused, not composed.
  EXPECT_THROW(ecc_text(ECC{{Circ({}, P::from_raw(0x0F000000))}}), Abort);
}

TEST(EccCheck, FindsTheClassThatDoesNotHold) {
  const ECC good{{Circ({h(0), h(0)}, P::identity(2)), Circ({}, P::identity(2)), Circ({}, perm({0, 1}))}};
  // Three alternating cx gates make a swap, so this class holds only if the check applies the
  // permutation of the empty circuit.
  const ECC swapped{{Circ({cx(0, 1), cx(1, 0), cx(0, 1)}, P::identity(2)), Circ({}, perm({1, 0}))}};
  const ECC bad{{Circ({h(0)}, P::identity(2)), Circ({x(0)}, P::identity(2))}};
  const ECCs e{{good, bad, swapped}, 2};
  const std::vector<ECC> failing = check_classes(e);
  ASSERT_EQ(failing.size(), 1u);
  EXPECT_EQ(failing[0], bad);
  EXPECT_THROW(check_classes(ECCs{{ECC{}}, 2}), Abort);
  // The qubit count is refused even with no class to run; a state of 40 qubits would have 2^40
  // amplitudes.
  EXPECT_THROW(check_classes(ECCs{{}, 40}), Abort);
}

TEST(EccIdentities, OneRecordPerFurtherCircuitSorted) {
  const Instr32 t0(gates::t(), 0, EMPTY_QUBIT), tdg0(gates::tdg(), 0, EMPTY_QUBIT);
  const ECC cls{{Circ({cx(0, 1)}, P::identity(2)), Circ({cx(1, 0), cx(0, 1)}, perm({1, 0})),
                 Circ({t0, cx(0, 1), tdg0}, P::identity(2))}};
  // The class with a single circuit has nothing to pair with its representative and adds no
  // record.
  const ECCs e{{ECC{{Circ({h(0)}, P::identity(2))}}, cls}, 2};
  const std::vector<IdentityRecord> recs = to_identity_circuits(e);
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_TRUE(std::get<0>(recs[0]) <= std::get<0>(recs[1]));
  std::vector<Circ> witnesses;
  for (const auto& [id, inv, ci] : recs) {
    EXPECT_EQ(inv, cls.circuits[0].inverse());
    // The inverse comes first in the concatenation, then the further circuit.
    EXPECT_EQ(id, rotate_representative(inv.concat(ci)));
    witnesses.push_back(ci);
  }
  // Records are ordered by identity first, so the witnesses may arrive in either order and are
  // sorted before comparing.
  std::sort(witnesses.begin(), witnesses.end());
  EXPECT_EQ(witnesses, (std::vector<Circ>{cls.circuits[1], cls.circuits[2]}));
  EXPECT_THROW(to_identity_circuits(ECCs{{ECC{}}, 2}), Abort);
}

TEST(Quartz, GroupsPerDistinctPermutationAndByteOrderedKeys) {
  const ECC two{{Circ({cx(0, 1)}, P::identity(2)), Circ({cx(1, 0)}, perm({1, 0}))}};
  // Indices 1 to 16 remain once class 0 is replaced by one that is skipped, and 16 is written as
  // 10, which sorts first.
  std::vector<ECC> classes(17, two);
  classes[0] = ECC{{Circ({}, P::identity(2))}};
  const std::string text = quartz_text(ECCs{classes, 2});
  // Each group repeats the whole class read relative to that group's permutation. In group 0 the
  // second circuit needs the swap, in group 1 the first one does, and the swap counts as a gate:
  // [2,2] against [2,1].
  const std::string g0 =
      R"([[[2,1],[["cx",["Q0","Q1"],["Q0","Q1"]]]],[[2,2],[["cx",["Q1","Q0"],["Q1","Q0"]],["swap",["Q0","Q1"],["Q0","Q1"]]]]])";
  const std::string g1 =
      R"([[[2,2],[["cx",["Q0","Q1"],["Q0","Q1"]],["swap",["Q0","Q1"],["Q0","Q1"]]]],[[2,1],[["cx",["Q1","Q0"],["Q1","Q0"]]]]])";
  std::string expected = "[[[0],[0]],{";
  for (const char* k : {"10", "1", "2", "3", "4", "5", "6", "7", "8", "9", "a", "b", "c", "d", "e", "f"}) {
    expected += "\"" + std::string(k) + "_0\":" + g0 + ",\"" + std::string(k) + "_1\":" + g1 + ",";
  }
  // Turns the comma after the last entry into the closing brace.
  expected.back() = '}';
  expected += "]";
  EXPECT_EQ(text, expected);
  EXPECT_EQ(quartz_text(ECCs{{ECC{{Circ({}, P::identity(2))}}}, 2}), "[[[0],[0]],{}]");
  // A circuit without gates is written with 1 qubit, not 0 and not the collection's 2. Equal
  // permutations share one group.
  EXPECT_EQ(quartz_text(ECCs{{ECC{{Circ({}, P::identity(2)), Circ({}, P::identity(2))}}}, 2}),
            "[[[0],[0]],{\"0_0\":[[[1,0],[]],[[1,0],[]]]}]");
}

}  // namespace
}  // namespace vk

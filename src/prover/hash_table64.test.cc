#include "prover/hash_table64.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "core/testing.h"
#include "identity/idcircuit.h"

namespace vk {
namespace {

Instr32 h(std::uint8_t q) { return Instr32(gates::h(), q, EMPTY_QUBIT); }
Instr32 x(std::uint8_t q) { return Instr32(gates::x(), q, EMPTY_QUBIT); }
IdentityCirc id(Circ::Instrs v) { return IdentityCirc::unchecked(Circ::from_instrs(std::move(v))); }

// A key whose 64-bit hash is whatever the test says, to force collisions.
struct ForcedKey {
  std::string name;
  std::uint64_t forced;
  std::uint64_t hash_value() const { return forced; }
  friend bool operator==(const ForcedKey& a, const ForcedKey& b) { return a.name == b.name; }
};

TEST(HashTable64, SameKeyTwiceKeepsOneEntryWithTheSecondValue) {
  HashTable64<IdentityCirc, int> t;
  const IdentityCirc hh = id({h(0), h(0)});
  EXPECT_EQ(t.insert(hh, 1), std::nullopt);
  EXPECT_EQ(t.insert(hh, 2), std::optional<int>(1));
  ASSERT_EQ(t.size(), 1u);
  const auto* e = t.find(hh.hash_value());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->key, hh);
  EXPECT_EQ(e->value, 2);
}

TEST(HashTable64, KeysAreFiledUnderTheCircuitHash) {
  HashTable64<IdentityCirc, int> t;
  const IdentityCirc hh = id({h(0), h(0)});
  const IdentityCirc xx = id({x(0), x(0)});
  t.insert(hh, 1);
  t.insert(xx, 2);
  EXPECT_EQ(t.size(), 2u);
  EXPECT_EQ(hh.hash_value(), hh.inner().hash());
  EXPECT_EQ(t.find(hh.hash_value())->value, 1);
  EXPECT_EQ(t.find(xx.hash_value())->value, 2);
  EXPECT_EQ(t.find(hh.hash_value() ^ 1), nullptr);

  // A plain circuit key hashes the same way.
  HashTable64<Circ, int> c;
  c.insert(hh.inner(), 3);
  EXPECT_TRUE(c.contains(hh.hash_value()));
}

TEST(HashTable64, GetOrInsertByHashTrustsTheCallersHash) {
  HashTable64<IdentityCirc, int> t;
  const IdentityCirc hh = id({h(0), h(0)});
  const IdentityCirc xx = id({x(0), x(0)});
  auto& fresh = t.get_or_insert_by_hash(hh.hash_value(), hh, 1);
  EXPECT_EQ(fresh.key, hh);
  EXPECT_EQ(fresh.value, 1);

  // Present h: the given key and value are dropped, the stored ones returned.
  auto& stored = t.get_or_insert_by_hash(hh.hash_value(), xx, 2);
  EXPECT_EQ(stored.key, hh);
  EXPECT_EQ(stored.value, 1);
  EXPECT_EQ(t.size(), 1u);
}

TEST(HashTable64, ForcedCollisionFailsAndLeavesTheTableUnchanged) {
  HashTable64<ForcedKey, int> t;
  EXPECT_EQ(t.insert(ForcedKey{"a", 7}, 1), std::nullopt);
  EXPECT_EQ(abort_message([&] { t.insert(ForcedKey{"b", 7}, 2); }), "Hash collision detected in HashTable64");
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t.find(7)->key.name, "a");
  EXPECT_EQ(t.find(7)->value, 1);

  // get_or_insert_by_hash never compares keys, so it never reports one.
  EXPECT_EQ(t.get_or_insert_by_hash(7, ForcedKey{"b", 7}, 2).key.name, "a");
  // Different hashes are different entries even for equal-looking values.
  t.insert(ForcedKey{"a", 8}, 3);
  EXPECT_EQ(t.size(), 2u);
}

}  // namespace
}  // namespace vk

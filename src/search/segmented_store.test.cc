#include "search/segmented_store.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace vk {
namespace {

TEST(SegmentedStore, IndexesAcrossSegmentsAndNeverMoves) {
  SegmentedStore<std::string> s;
  std::vector<const std::string*> where;
  for (int i = 0; i < 3000; ++i) where.push_back(&s.emplace_back(std::to_string(i)));
  ASSERT_EQ(s.size(), 3000u);
  // Mostly pairs on either side of a segment boundary; 2999 falls in segment 6 at offset 2999 -
  // 2048 = 951.
  for (int i : {0, 63, 64, 127, 128, 255, 256, 1023, 1024, 2999}) {
    EXPECT_EQ(s[i], std::to_string(i));
    EXPECT_EQ(&s[i], where[i]);  // earlier elements stayed where they were
  }
  // Segments of 64, 64, 128, ..., 2048 hold 4096 elements.
  EXPECT_EQ(s.bytes(), 4096 * sizeof(std::string));

  SegmentedStore<std::string> copy = s;
  s[5] = "changed";
  EXPECT_EQ(copy[5], "5");
  EXPECT_EQ(copy.size(), 3000u);
  // The move constructor swaps with a fresh store, which is why the source ends up empty.
  SegmentedStore<std::string> moved = std::move(copy);
  EXPECT_EQ(moved[2999], "2999");
  EXPECT_TRUE(copy.empty());
}

TEST(SegmentedStore, DestroysItsElements) {
  auto counter = std::make_shared<int>(0);
  {
    SegmentedStore<std::shared_ptr<int>> s;
    // 200 elements leave the third segment part full (64 + 64 + 72 of 128), so clear() must stop
    // at size_.
    for (int i = 0; i < 200; ++i) s.emplace_back(counter);
    EXPECT_EQ(counter.use_count(), 201);
  }
  EXPECT_EQ(counter.use_count(), 1);
}

// Room made at once across segment edges, filled in place in any order;
// appending then goes on after it, and the store destroys what was built.
// Emptied elements below a point are given back without being destroyed.
TEST(SegmentedStore, ExtendsUninitializedAndReleasesEmptied) {
  auto counter = std::make_shared<int>(0);
  {
    SegmentedStore<std::shared_ptr<int>> s;
    s.emplace_back(counter);
    const std::size_t first = s.extend_uninitialized(300);  // crosses 64, 128 and 256
    EXPECT_EQ(first, 1u);
    EXPECT_EQ(s.size(), 301u);
    for (std::size_t i = 300; i >= 1; --i) s.construct_at(i, counter);
    EXPECT_EQ(s.extend_uninitialized(0), 301u);
    s.emplace_back(counter);
    EXPECT_EQ(counter.use_count(), 303);
    EXPECT_EQ(s.bytes(), 512 * sizeof(std::shared_ptr<int>));
    // The first two segments (128 elements) are emptied, then released.
    for (std::size_t i = 0; i < 128; ++i) s[i].reset();
    s.release_before(200, true);
    EXPECT_EQ(counter.use_count(), 303 - 128);
    EXPECT_EQ(s.bytes(), 384 * sizeof(std::shared_ptr<int>));
    EXPECT_EQ(s[301], counter);
  }
  EXPECT_EQ(counter.use_count(), 1);
}

TEST(SegmentedStore, ReleasingUpToTheSizeTakesTheLastSegmentToo) {
  auto counter = std::make_shared<int>(0);
  {
    SegmentedStore<std::shared_ptr<int>> s;
    for (int i = 0; i < 300; ++i) s.emplace_back(counter);
    // Segments [0, 256) lie below 299; the one from 256 holds element 299.
    s.release_before(299);
    EXPECT_EQ(counter.use_count(), 1 + 300 - 256);
    EXPECT_EQ(s.bytes(), 256 * sizeof(std::shared_ptr<int>));
    // Up to the size (or past it): the last, partly filled segment goes, and
    // nothing is destroyed twice when the store goes.
    s.release_before(1000);
    EXPECT_EQ(counter.use_count(), 1);
    EXPECT_EQ(s.bytes(), 0u);
    EXPECT_EQ(s.size(), 300u);
  }
  EXPECT_EQ(counter.use_count(), 1);
}

TEST(SegmentedStore, LargeBlocksAreHugePageAligned) {
  // Rounded up to four huge pages.
  void* p = allocate_block(3 * kHugePage + 5);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % kHugePage, 0u);
  release_block(p, 3 * kHugePage + 5);
}

}  // namespace
}  // namespace vk

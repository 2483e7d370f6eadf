#include "core/page_pool.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "core/pod_array.h"

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace vk {
namespace {

#if defined(__linux__)

// A mapping of `pages` huge pages, every word written with its place plus
// `tag`.
std::uint64_t* written(std::size_t pages, std::uint64_t tag) {
  auto* p = static_cast<std::uint64_t*>(map_huge_aligned(pages * kHugePage));
  for (std::size_t i = 0; i < pages * kHugePage / 8; ++i) p[i] = i + tag;
  return p;
}

bool holds(const std::uint64_t* p, std::size_t words, std::uint64_t tag, std::size_t from = 0) {
  for (std::size_t i = 0; i < words; ++i) {
    if (p[i] != from + i + tag) return false;
  }
  return true;
}

TEST(PagePool, PagesMoveIntoANewMappingWithWhatTheyHeld) {
  PagePool pool;
  std::uint64_t* old = written(3, 7);
  pool.give(old, 3 * kHugePage);
  EXPECT_EQ(pool.bytes(), 3 * kHugePage);
  // The pages themselves move: the new mapping holds the old words, and the
  // old range is gone.
  auto* fresh = static_cast<std::uint64_t*>(map_huge_aligned(4 * kHugePage));
  EXPECT_EQ(pool.fill(fresh, 4 * kHugePage), 3 * kHugePage);
  EXPECT_EQ(pool.bytes(), 0u);
  EXPECT_TRUE(holds(fresh, 3 * kHugePage / 8, 7));
  unsigned char v = 0;
  EXPECT_NE(::mincore(old, 4096, &v), 0);
  // The part the pool did not reach is an ordinary fresh mapping.
  EXPECT_EQ(fresh[4 * kHugePage / 8 - 1], 0u);
  ::munmap(fresh, 4 * kHugePage);
}

TEST(PagePool, KeepsOnlyWholeHugePagesThatHoldMemory) {
  PagePool pool;
  // Four huge pages of which the second alone was written.
  auto* p = static_cast<std::uint64_t*>(map_huge_aligned(4 * kHugePage));
  for (std::size_t i = 0; i < kHugePage / 8; ++i) p[kHugePage / 8 + i] = i + 1;
  pool.give(p, 4 * kHugePage);
  EXPECT_EQ(pool.bytes(), kHugePage);
  auto* fresh = static_cast<std::uint64_t*>(map_huge_aligned(kHugePage));
  EXPECT_EQ(pool.fill(fresh, kHugePage), kHugePage);
  EXPECT_TRUE(holds(fresh, kHugePage / 8, 1));
  ::munmap(fresh, kHugePage);

  // A mapping that is not aligned to a huge page: only the huge pages wholly
  // inside it are kept.
  void* m = ::mmap(nullptr, 4 * kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(m, MAP_FAILED);
  auto* at = static_cast<char*>(m);
  const std::uintptr_t a = reinterpret_cast<std::uintptr_t>(at);
  char* start = at + ((a % kHugePage == 0) ? 4096 : 0);  // never aligned
  const std::size_t len = 4 * kHugePage - static_cast<std::size_t>(start - at);
  if (start > at) ::munmap(at, static_cast<std::size_t>(start - at));
  std::memset(start, 1, len);
  pool.give(start, len);
  EXPECT_LE(pool.bytes(), len - 4096);
  EXPECT_EQ(pool.bytes() % kHugePage, 0u);
  EXPECT_GE(pool.bytes(), 2 * kHugePage);
}

TEST(PagePool, ABlockOfSeveralMappingsMovesAgain) {
  // An array filled from two blocks is two mappings side by side; given back
  // and moved once more, its words stay in order.
  PagePool pool;
  pool.give(written(1, 100), kHugePage);
  pool.give(written(1, 100 + kHugePage / 8), kHugePage);
  auto* both = static_cast<std::uint64_t*>(map_huge_aligned(2 * kHugePage));
  // The last block given is taken first.
  ASSERT_EQ(pool.fill(both, 2 * kHugePage), 2 * kHugePage);
  EXPECT_TRUE(holds(both, kHugePage / 8, 100 + kHugePage / 8));
  EXPECT_TRUE(holds(both + kHugePage / 8, kHugePage / 8, 100, 0));
  pool.give(both, 2 * kHugePage);
  EXPECT_EQ(pool.bytes(), 2 * kHugePage);
  auto* again = static_cast<std::uint64_t*>(map_huge_aligned(2 * kHugePage));
  ASSERT_EQ(pool.fill(again, 2 * kHugePage), 2 * kHugePage);
  EXPECT_TRUE(holds(again, kHugePage / 8, 100 + kHugePage / 8));
  EXPECT_TRUE(holds(again + kHugePage / 8, kHugePage / 8, 100, 0));
  ::munmap(again, 2 * kHugePage);
}

TEST(PagePool, ArraysTakeAndGiveBackPages) {
  PagePool pool;
  pool.give(written(2, 0), 2 * kHugePage);
  PodArray<std::uint64_t> a;
  a.push_back(41);
  a.push_back(42);
  // Sized from the pool: what was stored stays, and growing past the
  // capacity (the mapping is several, it cannot grow in place) keeps every
  // element.
  const std::size_t n = kHugePage / 8 + 5;
  a.resize_for_overwrite(n, &pool);
  EXPECT_EQ(pool.bytes(), 0u);
  EXPECT_EQ(a[0], 41u);
  EXPECT_EQ(a[1], 42u);
  for (std::size_t i = 2; i < n; ++i) a[i] = i;
  while (a.size() < a.capacity()) a.push_back(a.size());
  const std::size_t full = a.size();
  a.push_back(full);
  ASSERT_EQ(a.size(), full + 1);
  bool same = a[0] == 41 && a[1] == 42;
  for (std::size_t i = 2; i < a.size() && same; ++i) same = a[i] == i;
  EXPECT_TRUE(same);
  // Without a pool, or with an empty one, the plain way.
  PodArray<std::uint64_t> b;
  b.resize_for_overwrite(n, nullptr);
  b.resize_for_overwrite(2 * n, &pool);
  EXPECT_EQ(b.size(), 2 * n);

  // Released while a scope is open, a mapped array goes to the pool; once
  // it is closed, back to the system.
  {
    const PagePool::Scope scope(pool);
    EXPECT_EQ(PagePool::current(), &pool);
    PodArray<std::uint64_t> gone;
    gone.resize_for_overwrite(2 * kHugePage / 8);
    for (std::size_t i = 0; i < gone.size(); ++i) gone[i] = i;
  }
  EXPECT_EQ(PagePool::current(), nullptr);
  EXPECT_GE(pool.bytes(), kHugePage);
}

#endif

}  // namespace
}  // namespace vk

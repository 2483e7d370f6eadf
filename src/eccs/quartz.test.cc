#include "eccs/quartz.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <string>
#include <vector>

namespace vk {
namespace {

std::string key(std::uint64_t k) {
  char buf[24];
  const auto end = std::to_chars(buf, buf + sizeof buf, k, 16).ptr;
  return std::string(buf, end) + "_0";
}

TEST(QuartzKeys, VisitedInByteOrderOfTheirText) {
  for (const std::uint64_t n : {0u, 1u, 9u, 10u, 16u, 17u, 160u, 161u, 256u, 257u, 4097u, 5000u}) {
    std::vector<std::string> visited;
    for_each_in_key_order(n, [&](std::uint64_t k) { visited.push_back(key(k)); });
    std::vector<std::string> sorted = visited;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(visited, sorted) << n;
    EXPECT_EQ(visited.size(), n);
    EXPECT_EQ(std::unique(sorted.begin(), sorted.end()), sorted.end()) << n;
  }
}

}  // namespace
}  // namespace vk

// Helpers for the GoogleTest suite (*.test.cc) and benchmarks; nothing in the
// core or the extension includes this file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "state/order_info.h"

namespace vk {

// What the tests read of an OrderInfo beyond its interface.
struct OrderInfoPeer {
  // The end of each run of equal keys, in order.
  static const std::vector<std::uint64_t>& bounds(const OrderInfo& info) { return info.bounds_; }
  static std::size_t n_eqclasses(const OrderInfo& info) { return info.bounds_.size(); }
};

}  // namespace vk

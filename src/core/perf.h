// A tiny benchmark harness for *.perf.cc files (built into vk_perf by
// `make bench`). Each case prints its own lines: what ran and its rate.
#pragma once

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "core/cpu_time.h"

namespace vk::perf {

struct Case {
  const char* name;
  void (*run)();
};

std::vector<Case>& registry();

struct Register {
  Register(const char* name, void (*run)()) { registry().push_back({name, run}); }
};

// Calls body(n) with growing n until it takes at least min_seconds; returns
// calls per second for the last round.
inline double rate(const std::function<void(long)>& body, double min_seconds = 0.5) {
  long n = 1;
  for (;;) {
    const auto t0 = std::chrono::steady_clock::now();
    body(n);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (s >= min_seconds) return static_cast<double>(n) / s;
    n = s < 1e-3 ? n * 10 : static_cast<long>(static_cast<double>(n) * (min_seconds * 1.2) / s) + 1;
  }
}

using ::vk::thread_cpu_seconds;

// Keeps the optimiser from dropping a computed value.
template <class T>
inline void keep(const T& v) {
  asm volatile("" : : "g"(&v) : "memory");
}

}  // namespace vk::perf

#define VK_PERF_CAT2(a, b) a##b
#define VK_PERF_CAT(a, b) VK_PERF_CAT2(a, b)
#define VK_PERF(name)                                                                              \
  static void VK_PERF_CAT(perf_case_, name)();                                                     \
  static ::vk::perf::Register VK_PERF_CAT(perf_reg_, name)(#name, &VK_PERF_CAT(perf_case_, name)); \
  static void VK_PERF_CAT(perf_case_, name)()

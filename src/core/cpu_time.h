// CPU time of the calling thread, for the timed variants of long operations
// and the benchmarks: the machine may be shared, so wall time would also count
// other people's work.
#pragma once

#include <time.h>

namespace vk {

inline double thread_cpu_seconds() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

}  // namespace vk

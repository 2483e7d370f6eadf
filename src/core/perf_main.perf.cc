// vk_perf [filter]: runs every benchmark case whose name contains the filter.
#include <cstring>

#include "core/perf.h"

namespace vk::perf {

std::vector<Case>& registry() {
  static std::vector<Case> cases;
  return cases;
}

}  // namespace vk::perf

int main(int argc, char** argv) {
  const char* filter = argc > 1 ? argv[1] : "";
  for (const auto& c : vk::perf::registry()) {
    if (std::strstr(c.name, filter) == nullptr) continue;
    c.run();
    std::fflush(stdout);
  }
  return 0;
}

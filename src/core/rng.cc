#include "core/rng.h"

#include <pthread.h>
#include <sys/random.h>

#include <atomic>
#include <cerrno>
#include <random>

namespace vk {

Rng::Rng(const std::array<std::uint64_t, 4>& seed) : s_(seed) {
  // The all-zero state is a fixed point of the generator.
  if ((s_[0] | s_[1] | s_[2] | s_[3]) == 0) s_[0] = 0x9E3779B97F4A7C15ULL;
}

namespace {

// Fills n bytes from the operating system's randomness source.
void os_bytes(unsigned char* bytes, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = getrandom(bytes + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      // Systems without getrandom still have random_device (/dev/urandom).
      std::random_device rd;
      while (got < n) {
        const unsigned v = rd();
        for (int i = 0; i < 4 && got < n; ++i) bytes[got++] = static_cast<unsigned char>(v >> (8 * i));
      }
      break;
    }
    got += static_cast<std::size_t>(r);
  }
}

// Seeds are cut from a per-thread block of operating-system randomness, so a
// seed costs a system call only once per block. Every seed is fresh bytes,
// never reused: a forked child drops the block it inherited (its parent
// would hand out the same bytes).
constexpr std::size_t kSeedBytes = 32;
constexpr std::size_t kBlockSeeds = 32;
std::atomic<std::uint64_t> g_fork_epoch{0};

struct SeedBlock {
  unsigned char bytes[kSeedBytes * kBlockSeeds];
  std::size_t next = kBlockSeeds;  // seeds handed out from bytes
  std::uint64_t epoch = 0;
};

thread_local SeedBlock t_seeds;

void note_fork() { g_fork_epoch.fetch_add(1, std::memory_order_relaxed); }

const unsigned char* next_seed() {
  static const int registered = pthread_atfork(nullptr, nullptr, note_fork);
  (void)registered;
  SeedBlock& b = t_seeds;
  const std::uint64_t epoch = g_fork_epoch.load(std::memory_order_relaxed);
  if (b.next == kBlockSeeds || b.epoch != epoch) {
    os_bytes(b.bytes, sizeof b.bytes);
    b.next = 0;
    b.epoch = epoch;
  }
  const unsigned char* seed = b.bytes + kSeedBytes * b.next;
  ++b.next;
  return seed;
}

}  // namespace

Rng Rng::from_os() {
  const unsigned char* bytes = next_seed();
  std::array<std::uint64_t, 4> seed{};
  for (int w = 0; w < 4; ++w)
    for (int i = 0; i < 8; ++i) seed[w] |= static_cast<std::uint64_t>(bytes[8 * w + i]) << (8 * i);
  return Rng(seed);
}

}  // namespace vk

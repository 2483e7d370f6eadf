/*
 * Turns 32 random bytes, or a given seed, into a generator state that is never all zero.
 */
#include "core/rng.h"

#include <sys/random.h>

#include <cerrno>
#include <random>

namespace vk {

Rng::Rng(const std::array<std::uint64_t, 4>& seed) : s_(seed) {
  // The all-zero state is a fixed point of the generator.
  if ((s_[0] | s_[1] | s_[2] | s_[3]) == 0) s_[0] = 0x9E3779B97F4A7C15ULL;
}

Rng Rng::from_os() {
  unsigned char bytes[32];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    // getrandom may deliver fewer bytes than asked, so the loop continues from got until the
    // buffer is full.
    const ssize_t r = getrandom(bytes + got, sizeof bytes - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      // Systems without getrandom still have random_device (/dev/urandom).
      std::random_device rd;
      // Fills only what is still missing, four bytes from each draw.
      while (got < sizeof bytes) {
        const unsigned v = rd();
        for (int i = 0; i < 4 && got < sizeof bytes; ++i) bytes[got++] = static_cast<unsigned char>(v >> (8 * i));
      }
      break;
    }
    got += static_cast<std::size_t>(r);
  }
  std::array<std::uint64_t, 4> seed{};
  // Assembles words in little-endian order on every machine: bytes[8] becomes the lowest byte of
  // seed[1].
  for (int w = 0; w < 4; ++w)
    for (int i = 0; i < 8; ++i) seed[w] |= static_cast<std::uint64_t>(bytes[8 * w + i]) << (8 * i);
  return Rng(seed);
}

}  // namespace vk

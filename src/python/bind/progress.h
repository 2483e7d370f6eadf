// Progress bars for the core, drawn by tqdm on sys.stderr.
#pragma once

#include <cstdint>
#include <memory>

#include "core/hooks.h"

namespace bind {

// A tqdm bar of the given length (tqdm's default look; it keeps a log that is
// not a terminal from filling up). Call and use it only on the thread that
// runs the Python call. The bar is closed when the object goes away.
std::unique_ptr<vk::Progress> tqdm_progress(std::uint64_t total);

}  // namespace bind

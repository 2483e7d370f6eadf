// The progress channel in Python. Each event of the core goes where the
// package's `velmor_kadit.progress` context says for the calling context:
// by default to the lines the operations have always printed (sys.stdout,
// sys.stderr) and the prover build's tqdm bars on sys.stderr; nowhere under
// `progress(None)`; to a callback as a typed event object (the classes of
// velmor_kadit._progress) under `progress(callback)`.
#pragma once

#include "core/hooks.h"

namespace bind {

// The process-wide consumer that the binding layer installs in the core.
vk::ProgressSink& python_progress_sink();

// Closes a progress bar still open when the outermost Python call returns
// (an operation stopped by Ctrl-C or an error). Keeps a pending exception.
void close_progress_bars() noexcept;

}  // namespace bind

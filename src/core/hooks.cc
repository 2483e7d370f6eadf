/*
 * Keeps the process-wide interrupt hook and the two line sinks in atomics, so they can be swapped
 * while other threads poll or write.
 */
#include "core/hooks.h"

#include <atomic>
#include <cstdio>

#include "core/abort.h"

namespace vk {
namespace {

std::atomic<InterruptHook> g_hook{nullptr};

class StdioLineSink final : public LineSink {
 public:
  explicit StdioLineSink(std::FILE* f) : f_(f) {}
  void write_line(std::string_view line) override {
    std::fwrite(line.data(), 1, line.size(), f_);
    std::fputc('\n', f_);
    // Flushing each line makes progress visible at once even when the stream is a pipe or file and
    // therefore buffered in blocks.
    std::fflush(f_);
  }

 private:
  std::FILE* f_;
};

StdioLineSink g_default_out{stdout};
StdioLineSink g_default_err{stderr};
std::atomic<LineSink*> g_out{&g_default_out};
std::atomic<LineSink*> g_err{&g_default_err};

}  // namespace

void set_interrupt_hook(InterruptHook hook) { g_hook.store(hook); }

void poll_interrupt() {
  // The local copy keeps the null test and the call on the same hook if another thread replaces it
  // in between.
  InterruptHook hook = g_hook.load(std::memory_order_relaxed);
  if (hook != nullptr && hook()) throw Interrupted();
}

LineSink& stdout_sink() { return *g_out.load(); }
LineSink& stderr_sink() { return *g_err.load(); }

void set_line_sinks(LineSink* out, LineSink* err) {
  // Null restores the default. The pointer is borrowed, so a sink must outlive its use here.
  g_out.store(out != nullptr ? out : &g_default_out);
  g_err.store(err != nullptr ? err : &g_default_err);
}

}  // namespace vk

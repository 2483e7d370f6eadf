// How the core talks to its host without knowing it: a poll for interruption
// (Ctrl-C) and sinks for progress lines. The binding layer installs Python
// implementations; the core's defaults do nothing.
#pragma once

#include <cstdint>
#include <string_view>

namespace vk {

// Called by long loops every few thousand steps. Returns true when the host
// wants the operation to stop; poll_interrupt then throws vk::Interrupted.
using InterruptHook = bool (*)();
void set_interrupt_hook(InterruptHook hook);
void poll_interrupt();

// For loops whose steps differ widely in cost: the caller reports the work of
// each step (instructions touched, say) and the hook is polled once per
// `period` units, so a poll stays rare on cheap steps and comes soon enough on
// dear ones.
class InterruptBudget {
 public:
  explicit InterruptBudget(std::uint64_t period = 1u << 16) : period_(period), left_(period) {}
  void spend(std::uint64_t work) {
    if (work < left_) {
      left_ -= work;
      return;
    }
    left_ = period_;
    poll_interrupt();
  }

 private:
  std::uint64_t period_;
  std::uint64_t left_;
};

// A destination for whole lines of text (without the trailing newline).
class LineSink {
 public:
  virtual ~LineSink() = default;
  virtual void write_line(std::string_view line) = 0;
};

// A progress bar over a known total.
class Progress {
 public:
  virtual ~Progress() = default;
  virtual void advance(std::uint64_t n) = 0;
};

LineSink& stdout_sink();
LineSink& stderr_sink();
// The host replaces the default sinks (which write to the C streams).
void set_line_sinks(LineSink* out, LineSink* err);

}  // namespace vk

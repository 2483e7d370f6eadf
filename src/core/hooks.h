// How the core talks to its host without knowing it: a poll for interruption
// (Ctrl-C), sinks for lines of text and one typed progress channel for every
// long operation. The binding layer installs Python implementations; the
// core's defaults poll nothing and write to the C streams.
#pragma once

#include <cstdint>
#include <string>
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

LineSink& stdout_sink();
LineSink& stderr_sink();
// The host replaces the default sinks (which write to the C streams).
void set_line_sinks(LineSink* out, LineSink* err);

// ---- progress ---------------------------------------------------------------
// Long operations report how far they are as typed events, always from the
// thread that called them. Text fields are views valid for the call only.

// The breadth-first search, every 400 explored circuits: the counters so far
// and the circuit about to be extended (its instructions' text).
struct SearchProgress {
  std::uint64_t explored, queued, classes, circs, circs_perm;
  std::string_view circuit;
};

// Classes of a raw map labelled by simplify so far (done 0 first, total last).
struct SimplifyProgress {
  std::uint64_t done, total;
};

// Classes of a map checked by the subset check so far, between chunks
// (done 0 first, total last).
struct SubsetCheckProgress {
  std::uint64_t done, total;
};

// The prover's build: its two phases (the classes read into the rule table,
// then the identities inserted shortest first), each from done 0 to total.
enum class ProverPhase : std::uint8_t { classes, identities };
struct ProverBuildProgress {
  ProverPhase phase;
  std::uint64_t done, total;
};

// The proof search, every 50 expansions: the key, length and text of the
// identity being expanded, and the states waiting in the frontier.
struct ProofSearchProgress {
  std::uint64_t key, length, queued;
  std::string_view identity;
};

// The proof search stopped: its table outgrew count_limit states.
struct ProofSearchLimit {
  std::uint64_t count_limit;
};

// A consumer of the events. The default (TextProgress) writes the lines the
// operations have always printed: the search's and the proof search's to the
// standard-output sink, the prover's two phase lines to the standard-error
// sink, nothing for simplify and the subset check.
class ProgressSink {
 public:
  virtual ~ProgressSink() = default;
  virtual void on(const SearchProgress& e) = 0;
  virtual void on(const SimplifyProgress& e) = 0;
  virtual void on(const SubsetCheckProgress& e) = 0;
  virtual void on(const ProverBuildProgress& e) = 0;
  virtual void on(const ProofSearchProgress& e) = 0;
  virtual void on(const ProofSearchLimit& e) = 0;
};

class TextProgress : public ProgressSink {
 public:
  void on(const SearchProgress& e) override;
  void on(const SimplifyProgress&) override {}
  void on(const SubsetCheckProgress&) override {}
  void on(const ProverBuildProgress& e) override;
  void on(const ProofSearchProgress& e) override;
  void on(const ProofSearchLimit& e) override;
};

// The lines TextProgress writes (without the newline).
void append_search_line(std::string& out, const SearchProgress& e);
void append_proof_search_line(std::string& out, const ProofSearchProgress& e);
void append_proof_limit_line(std::string& out, const ProofSearchLimit& e);
// The line opening a phase of the prover's build (written at done 0).
void append_prover_phase_line(std::string& out, const ProverBuildProgress& e);

ProgressSink& progress_sink();
// The host replaces the default consumer; nullptr restores it.
void set_progress_sink(ProgressSink* sink);

// Sends an event to the current consumer.
template <class Event>
void report_progress(const Event& e) {
  progress_sink().on(e);
}

}  // namespace vk

/*
 * Keeps the process-wide connections between the core and its host: the interrupt hook, the two
 * line sinks and the progress consumer, each an atomic pointer that a setter swaps. An event given
 * to report_progress goes to the current consumer; by default TextProgress formats it with an
 * append function and writes it to a line sink. The sink is looked up for each event, so a
 * replaced sink also receives the default consumer's lines. The setters take no ownership: an
 * installed object must stay alive until it is replaced.
 */
#include "core/hooks.h"

#include <atomic>
#include <charconv>
#include <cstdio>

#include "core/abort.h"

namespace vk {
namespace {

// Null means that there is nothing to poll, and poll_interrupt then returns at once.
std::atomic<InterruptHook> g_hook{nullptr};

class StdioLineSink final : public LineSink {
 public:
  explicit StdioLineSink(std::FILE* f) : f_(f) {}
  void write_line(std::string_view line) override {
    // The length is passed explicitly because a string_view need not end in a null character.
    std::fwrite(line.data(), 1, line.size(), f_);
    std::fputc('\n', f_);
    // Without the flush, a line could sit in the buffer for a long time when the output is a pipe
    // or a file.
    std::fflush(f_);
  }

 private:
  // Borrowed: the sink never closes the stream.
  std::FILE* f_;
};

StdioLineSink g_default_out{stdout};
StdioLineSink g_default_err{stderr};
std::atomic<LineSink*> g_out{&g_default_out};
std::atomic<LineSink*> g_err{&g_default_err};

TextProgress g_default_progress;
std::atomic<ProgressSink*> g_progress{&g_default_progress};

void append_number(std::string& out, std::uint64_t n) { out.append(std::to_string(n)); }

void append_hex(std::string& out, std::uint64_t n) {
  // A 64-bit number has at most 16 hexadecimal digits, so the conversion always fits and its error
  // code needs no check.
  char buf[16];
  const auto r = std::to_chars(buf, buf + sizeof buf, n, 16);
  out.append(buf, r.ptr);
}

}  // namespace

void set_interrupt_hook(InterruptHook hook) { g_hook.store(hook); }

void poll_interrupt() {
  // Loaded once into a local, so the null test and the call use the same pointer even if the hook
  // is replaced in between.
  InterruptHook hook = g_hook.load(std::memory_order_relaxed);
  if (hook != nullptr && hook()) throw Interrupted();
}

LineSink& stdout_sink() { return *g_out.load(); }
LineSink& stderr_sink() { return *g_err.load(); }

// Each null argument restores its own default, so set_line_sinks(&out, nullptr) redirects only
// standard output.
void set_line_sinks(LineSink* out, LineSink* err) {
  g_out.store(out != nullptr ? out : &g_default_out);
  g_err.store(err != nullptr ? err : &g_default_err);
}

// Appends to whatever out already holds. An empty circuit leaves two spaces before the
// parenthesis.
void append_search_line(std::string& out, const SearchProgress& e) {
  out.push_back('#');
  append_number(out, e.explored);
  out.append(" Exploring ").append(e.circuit).append(" (");
  append_number(out, e.queued);
  out.append(" queued, ");
  append_number(out, e.classes);
  out.append(" ECCs, ");
  append_number(out, e.circs);
  out.append(" circs, ");
  append_number(out, e.circs_perm);
  out.append(" circs perm)");
}

// Only the key is hexadecimal, without leading zeros; length and queued are decimal.
void append_proof_search_line(std::string& out, const ProofSearchProgress& e) {
  out.append("Exploring ");
  append_hex(out, e.key);
  out.push_back(' ');
  append_number(out, e.length);
  out.push_back(' ');
  out.append(e.identity).append(" (");
  append_number(out, e.queued);
  out.append(" queued)");
}

void append_proof_limit_line(std::string& out, const ProofSearchLimit& e) {
  out.append("Proof search exceeded limit of ");
  append_number(out, e.count_limit);
  out.append(" states.");
}

// The total appears only in the classes line, so the event at done 0 must already carry it.
void append_prover_phase_line(std::string& out, const ProverBuildProgress& e) {
  if (e.phase == ProverPhase::classes) {
    out.append("Building identity prover from ");
    append_number(out, e.total);
    out.append(" ECCs");
  } else {
    out.append("Proving Identities");
  }
}

void TextProgress::on(const SearchProgress& e) {
  std::string line;
  append_search_line(line, e);
  stdout_sink().write_line(line);
}

void TextProgress::on(const ProverBuildProgress& e) {
  // Later events of a phase are dropped, which leaves one line per phase however often progress is
  // reported.
  if (e.done != 0) return;
  std::string line;
  append_prover_phase_line(line, e);
  stderr_sink().write_line(line);
}

void TextProgress::on(const ProofSearchProgress& e) {
  std::string line;
  append_proof_search_line(line, e);
  stdout_sink().write_line(line);
}

void TextProgress::on(const ProofSearchLimit& e) {
  std::string line;
  append_proof_limit_line(line, e);
  stdout_sink().write_line(line);
}

// The reference is to the consumer installed at this moment; a caller that keeps it will not
// notice a later replacement.
ProgressSink& progress_sink() { return *g_progress.load(); }

void set_progress_sink(ProgressSink* sink) { g_progress.store(sink != nullptr ? sink : &g_default_progress); }

}  // namespace vk

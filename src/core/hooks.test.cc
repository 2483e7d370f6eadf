/*
 * Checks the text and destination of the default progress lines, and that a host's consumer takes
 * the place of the default one. Recording sinks stand in for the C streams, so the lines can be
 * compared as strings. Sinks and consumer are process-wide, so each test restores the defaults
 * before its local objects are destroyed; otherwise later events would reach dead objects.
 */
#include "core/hooks.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vk {
namespace {

struct Capture final : LineSink {
  std::vector<std::string> lines;
  // The line must be copied, because the view points into a string that the caller destroys after
  // the write.
  void write_line(std::string_view line) override { lines.emplace_back(line); }
};

// The default consumer writes the operations' lines: search and proof search
// to standard output, the prover's phase lines (at done 0 only) to standard
// error, nothing for simplify and the subset check.
TEST(Progress, DefaultLines) {
  Capture out, err;
  set_line_sinks(&out, &err);
  report_progress(SearchProgress{0, 0, 1, 0, 0, ""});
  report_progress(SearchProgress{400, 2168, 2569, 6000, 6633, "h(0) t(1)"});
  // This key fills all 16 hexadecimal digits, and the zero key below shows that there is no
  // padding.
  report_progress(ProofSearchProgress{0xabcdef0123456789u, 5, 7, "Identity { x(0) x(0) (0) }"});
  report_progress(ProofSearchProgress{0, 0, 0, ""});
  report_progress(ProofSearchLimit{29});
  report_progress(SimplifyProgress{0, 10});
  report_progress(SubsetCheckProgress{10, 10});
  for (const ProverPhase phase : {ProverPhase::classes, ProverPhase::identities}) {
    // Sends four events per phase, of which only done 0 may write a line.
    for (std::uint64_t done = 0; done <= 3; ++done) report_progress(ProverBuildProgress{phase, done, 3});
  }
  set_line_sinks(nullptr, nullptr);
  // Comparing the whole list also checks the order, and that the simplify and subset events added
  // nothing.
  EXPECT_EQ(out.lines, (std::vector<std::string>{
                           "#0 Exploring  (0 queued, 1 ECCs, 0 circs, 0 circs perm)",
                           "#400 Exploring h(0) t(1) (2168 queued, 2569 ECCs, 6000 circs, 6633 circs perm)",
                           "Exploring abcdef0123456789 5 Identity { x(0) x(0) (0) } (7 queued)",
                           "Exploring 0 0  (0 queued)",
                           "Proof search exceeded limit of 29 states.",
                       }));
  EXPECT_EQ(err.lines, (std::vector<std::string>{"Building identity prover from 3 ECCs", "Proving Identities"}));
}

// Overrides one event and inherits the text output for the others. The new on hides the inherited
// overloads in Count itself, but report_progress calls through ProgressSink, where they all remain
// visible.
struct Count final : TextProgress {
  int search = 0;
  void on(const SearchProgress&) override { ++search; }
};

TEST(Progress, TheHostReplacesTheConsumer) {
  Capture out;
  set_line_sinks(&out, nullptr);
  Count count;
  set_progress_sink(&count);
  report_progress(SearchProgress{0, 0, 1, 0, 0, ""});
  EXPECT_EQ(&progress_sink(), &count);
  set_progress_sink(nullptr);
  // The same event again, now for the default consumer: the count stays at 1 and out gets its
  // single line.
  report_progress(SearchProgress{0, 0, 1, 0, 0, ""});
  set_line_sinks(nullptr, nullptr);
  EXPECT_EQ(count.search, 1);
  EXPECT_EQ(out.lines.size(), 1u);
}

}  // namespace
}  // namespace vk

// Tool set-up with no filter variable, no trace file, NO_COLOR unset and LOG_FORMAT=JSON (upper
// case): colour codes on a terminal only.
#include <gtest/gtest.h>

#include "cmd_util/tests/logging_fixture.h"

namespace quorva::cmd_util::logging::testing {
namespace {

// Runs first, and installs in a child process: this process stays uninstalled for the next test.
TEST(LoggingTool, NoColourWhenStandardErrorIsAFile) {
  unsetenv("QUORVA_TRACE_FILE");
  unsetenv("NO_COLOR");
  EXPECT_EXIT(
      {
        LoggingProcess process(/*keep_filter=*/false);
        process.install(/*tool=*/true);
        log::error("tool", "an error");
        const std::string console = process.finish();
        const bool plain = console.find("an error") != std::string::npos &&
                           console.find("\x1b[") == std::string::npos;
        std::_Exit(plain ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(LoggingTool, ErrorsOnlyCompactWithColourOnATerminal) {
  unsetenv("QUORVA_TRACE_FILE");
  unsetenv("NO_COLOR");
  LoggingProcess process(/*keep_filter=*/false);
  process.install_on_terminal(/*tool=*/true);
  EXPECT_FALSE(process.has_trace_guard());
  log::warn("tool", "a warning");
  log::error("tool", "an error");
  std::string console = process.finish();
  EXPECT_EQ(console.find("a warning"), std::string::npos);
  // Compact: "JSON" is not "json".
  EXPECT_TRUE(has_line_with(console, "\x1b[31mERROR\x1b[0m tool", "an error")) << console;
  EXPECT_EQ(console.find('{'), std::string::npos);
}

}  // namespace
}  // namespace quorva::cmd_util::logging::testing

// Tool set-up with no filter variable, no trace file, colour on and LOG_FORMAT=JSON (upper case).
#include <gtest/gtest.h>

#include "cmd_util/tests/logging_fixture.h"

namespace quorva::cmd_util::logging::testing {
namespace {

TEST(LoggingTool, ErrorsOnlyCompactWithColour) {
  unsetenv("QUORVA_TRACE_FILE");
  unsetenv("NO_COLOR");
  LoggingProcess process(/*keep_filter=*/false);
  process.install(/*tool=*/true);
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

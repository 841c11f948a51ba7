// Server set-up with an invalid directive in RUST_LOG, the trace file on (empty variable) and
// NO_COLOR present but empty.
#include <gtest/gtest.h>

#include "cmd_util/tests/logging_fixture.h"

namespace quorva::cmd_util::logging::testing {
namespace {

// Runs first: each death test installs in a child process, so this process stays uninstalled.
TEST(LoggingFallback, TraceFileIsNeverOpenedThroughALinkOrAnotherFile) {
  LoggingProcess process;
  std::string name = process.trace_path();
  std::string victim = process.dir() + "/victim";
  { std::ofstream(victim) << "keep me"; }

  ASSERT_EQ(symlink(victim.c_str(), name.c_str()), 0);
  EXPECT_DEATH(config_service(), "Could not create file cmd_util_logging_fallback_envtest.log");
  ASSERT_EQ(unlink(name.c_str()), 0);

  ASSERT_EQ(link(victim.c_str(), name.c_str()), 0);  // a hard link: two links
  EXPECT_DEATH(config_service(), "Could not create file");
  ASSERT_EQ(unlink(name.c_str()), 0);
  EXPECT_EQ(read_file(victim), "keep me");
}

TEST(LoggingFallback, InvalidDirectiveGivesTheDefaultOnTheConsoleOnly) {
  LoggingProcess process;
  // An old log of ours with loose permissions: reused, truncated and made private.
  { std::ofstream(process.trace_path()) << "old run\n"; }
  chmod(process.trace_path().c_str(), 0644);
  process.install();
  log::debug("kept::inner", "kept debug");
  log::info("app", "plain info");
  log::warn("app", "plain warn");
  std::string console = process.finish();

  // Console: the whole variable is ignored: INFO, compact, no colour (NO_COLOR is present).
  EXPECT_TRUE(has_line_with(console, "INFO", "app: plain info")) << console;
  EXPECT_TRUE(has_line_with(console, "WARN", "app: plain warn")) << console;
  EXPECT_EQ(console.find("kept debug"), std::string::npos);
  EXPECT_EQ(console.find("\x1b["), std::string::npos);

  // File: the valid directives stay (kept=trace), the bare level is INFO; no colour codes, since a
  // file is no terminal.
  std::string file = read_file(process.trace_path());
  EXPECT_EQ(file.find("old run"), std::string::npos);
  EXPECT_NE(file.find("kept debug"), std::string::npos) << file;
  EXPECT_NE(file.find("plain info"), std::string::npos);
  EXPECT_NE(file.find(" INFO "), std::string::npos) << file;
  EXPECT_EQ(file.find("\x1b["), std::string::npos) << file;
  struct stat st {};
  ASSERT_EQ(stat(process.trace_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
}  // namespace quorva::cmd_util::logging::testing

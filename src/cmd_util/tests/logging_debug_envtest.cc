// Server set-up with RUST_LOG=debug,noisy=off, the trace file on, NO_COLOR=1 and LOG_FORMAT=json.
#include <gtest/gtest.h>

#include "base/json/json.h"
#include "cmd_util/tests/logging_fixture.h"

namespace quorva::cmd_util::logging::testing {
namespace {

TEST(LoggingDebug, ConsoleAtDebugInJsonFileAtInfoWithErrorsAtDebug) {
  LoggingProcess process;
  process.install();
  ASSERT_TRUE(process.has_trace_guard());
  log::debug("app::thing", "debug from app");
  log::info("app::thing", "info from app");
  log::error("noisy::part", "silenced target");
  log::debug("common::errors", "error detail");
  {
    log::SpanGuard span(log::make_span("request", {{"id", "7"}}));
    log::warn("app", "inside a span");
  }
  std::string console = process.finish();

  // Console: DEBUG and up except the silenced target, one JSON object per line, no colour.
  EXPECT_EQ(console.find("\x1b["), std::string::npos);
  EXPECT_EQ(console.find("silenced target"), std::string::npos);
  std::istringstream lines(console);
  std::string line;
  std::vector<json::Value> events;
  while (std::getline(lines, line)) events.push_back(json::parse(line));
  ASSERT_EQ(events.size(), 4u) << console;
  EXPECT_EQ(json::to_string(*events[0].as_object().find("fields")), R"({"message":"debug from app"})");
  EXPECT_EQ(events[0].as_object().find("level")->as_string(), "DEBUG");
  EXPECT_EQ(events[0].as_object().find("target")->as_string(), "app::thing");
  EXPECT_EQ(json::to_string(*events[3].as_object().find("span")), R"({"id":"7","name":"request"})");
  EXPECT_EQ(json::to_string(*events[3].as_object().find("spans")), R"([{"id":"7","name":"request"}])");

  // The file: named after the executable in the working directory (not the variable's path),
  // 0600, full format, INFO and up, common::errors at DEBUG, no colour.
  struct stat st {};
  ASSERT_EQ(stat(process.trace_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(process.trace_path(), process.dir() + "/cmd_util_logging_debug_envtest.log");
  std::string file = read_file(process.trace_path());
  EXPECT_FALSE(has_line_with(file, "DEBUG", "debug from app")) << file;
  EXPECT_TRUE(has_line_with(file, "INFO", "app::thing: info from app")) << file;
  EXPECT_TRUE(has_line_with(file, "DEBUG", "common::errors: error detail")) << file;
  EXPECT_TRUE(has_line_with(file, "request{id=7}: app", "inside a span")) << file;
  EXPECT_EQ(file.find("silenced target"), std::string::npos);
  EXPECT_EQ(file.find("\x1b["), std::string::npos);

  // Breadcrumbs: INFO and above only.
  std::vector<std::string> crumbs;
  for (const auto& b : recent_breadcrumbs()) crumbs.push_back(b.message);
  EXPECT_EQ(crumbs, (std::vector<std::string>{"info from app", "silenced target", "inside a span"}));
}

TEST(LoggingDebug, SecondInstallationStopsTheProcess) {
  EXPECT_DEATH(config_service(), "failed to set global default subscriber");
}

}  // namespace
}  // namespace quorva::cmd_util::logging::testing

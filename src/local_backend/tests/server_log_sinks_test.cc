// The server binary with `--local-log-sink`: the file is registered as a sink at start, the log
// manager starts it, and the events of a function call arrive in it as JSON lines.
#include <gtest/gtest.h>

#include <filesystem>

#include "local_backend/tests/backend_server.h"

namespace quorva::local_backend {
namespace {

using testing::BackendOptions;
using testing::BackendServer;
using namespace std::chrono_literals;

std::string file_lines_with(const std::string& path, std::string_view needle) {
  std::string out;
  std::istringstream in(testing::slurp(path));
  for (std::string line; std::getline(in, line);) {
    if (line.find(needle) != std::string::npos) out += line + "\n";
  }
  return out;
}

TEST(ServerLogSinksTest, ALocalLogSinkReceivesTheEventsOfACall) {
  char dir_template[] = "/tmp/quorva-log-sink-XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  const std::string dir = dir_template;
  const std::string file = dir + "/logs.jsonl";
  BackendOptions options;
  options.args = {"--local-log-sink", file};
  options.env = {{"LOG_MANAGER_AGGREGATION_INTERVAL", "50"}};
  {
    BackendServer server(options);
    ASSERT_TRUE(server.wait_for_log("Local log sink configured at " + file + ".", 30s))
        << server.log();
    ASSERT_TRUE(server.wait_for_log("Started LocalSink at \"" + file + "\"", 30s)) << server.log();

    // A call of a function that does not exist still ends as a function execution.
    const std::string body = R"({"path":"missing:run","args":{},"format":"json"})";
    (void)testing::fetch(server.port(), "POST", "/api/mutation",
                         {"Content-Type: application/json"}, body);
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (file_lines_with(file, R"("topic":"function_execution")").empty() &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(50ms);
    }
    const std::string lines = file_lines_with(file, R"("topic":"function_execution")");
    EXPECT_NE(lines.find("missing"), std::string::npos) << testing::slurp(file);
    // Only the server's user reads the file.
    EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace quorva::local_backend

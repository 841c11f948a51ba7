// The server binary with `--local-log-sink`: the file is registered as a sink at start, the log
// manager starts it, and the events of a function call arrive in it as JSON lines. And a webhook
// stream created through the platform API: it goes active against a loopback receiver and a
// mutation's console line reaches it.
#include <gtest/gtest.h>

// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <cstdlib>
#include <filesystem>

#include "base/json/json.h"
#include "local_backend/tests/backend_server.h"
#include "log_streaming/tests/receiver.h"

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

json::Value push_app() {
  const char* root = std::getenv("QUORVA_SOURCE_DIR");
  return json::parse(testing::slurp(std::string(root != nullptr ? root : ".") +
                                    "/src/local_backend/tests/fixtures/push_app/push_config.json"));
}

TEST(ServerLogSinksTest, AWebhookStreamCreatedThroughTheApiReceivesAMutationsConsoleLine) {
  log_streaming::testing::Receiver receiver;
  BackendOptions options;
  // Every outside service's default endpoint stands in on the receiver.
  options.env = {{"LOG_MANAGER_AGGREGATION_INTERVAL", "50"},
                 {"LOG_SINK_VENDOR_ORIGIN", receiver.origin()}};
  BackendServer server(options);

  // The app, its mutation logging one console line.
  json::Value push = push_app();
  push.as_object().set("adminKey", server.admin_key());
  bool logged = false;
  for (json::Value& m : push.as_object().find("modules")->as_array()) {
    if (m.find("path")->as_string() != "notes.js") continue;
    std::string source = m.find("source")->as_string();
    const std::string insert = R"(handler: async (ctx, args) => ctx.db.insert("notes", args))";
    const size_t at = source.find(insert);
    ASSERT_NE(at, std::string::npos);
    source.replace(at, insert.size(),
                   R"(handler: async (ctx, args) => { console.log("quorva note " + args.body); )"
                   R"(return ctx.db.insert("notes", args); })");
    m.as_object().set("source", source);
    logged = true;
  }
  ASSERT_TRUE(logged);
  const std::vector<std::string> json_type = {"Content-Type: application/json"};
  ASSERT_EQ(testing::fetch(server.port(), "POST", "/api/push_config", json_type,
                           json::to_string(push))
                .status,
            200);

  std::vector<std::string> admin = json_type;
  admin.push_back("Authorization: Quorva " + server.admin_key());
  // URLs that are no http or https URL are refused.
  for (const std::string url : {"ftp://127.0.0.1/hook", "127.0.0.1/hook", "hook"}) {
    const testing::Reply refused =
        testing::fetch(server.port(), "POST", "/api/v1/create_log_stream", admin,
                       R"({"logStreamType":"webhook","format":"json","url":")" + url + R"("})");
    EXPECT_EQ(refused.status, 400) << url;
    EXPECT_NE(refused.body.find("InvalidWebhookUrl"), std::string::npos) << refused.body;
  }
  const testing::Reply created = testing::fetch(
      server.port(), "POST", "/api/v1/create_log_stream", admin,
      R"({"logStreamType":"webhook","format":"jsonl","url":")" + receiver.origin() + R"(/hook"})");
  ASSERT_EQ(created.status, 200) << created.body;
  const std::string id = json::parse(created.body).find("id")->as_string();

  auto deadline = std::chrono::steady_clock::now() + 30s;
  std::string status;
  while (std::chrono::steady_clock::now() < deadline) {
    status = testing::fetch(server.port(), "GET", "/api/v1/get_log_stream/" + id, admin).body;
    if (status.find(R"("status":{"type":"active"})") != std::string::npos) break;
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_NE(status.find(R"("status":{"type":"active"})"), std::string::npos) << status;

  const testing::Reply called =
      testing::fetch(server.port(), "POST", "/api/mutation", json_type,
                     R"({"path":"notes:add","args":{"author":"a","body":"kept"}})");
  ASSERT_EQ(called.status, 200) << called.body;
  deadline = std::chrono::steady_clock::now() + 30s;
  bool arrived = false;
  while (!arrived && std::chrono::steady_clock::now() < deadline) {
    for (const auto& seen : receiver.seen()) {
      arrived |= seen.target == "/hook" && seen.body.find("quorva note kept") != std::string::npos &&
                 seen.body.find(R"("topic":"console")") != std::string::npos;
    }
    if (!arrived) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(arrived) << server.log();
}

}  // namespace
}  // namespace quorva::local_backend

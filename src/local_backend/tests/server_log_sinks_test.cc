// The server binary with `--local-log-sink`: the file is registered as a sink at start, the log
// manager starts it, and the events of a function call arrive in it as JSON lines. And each kind
// of stream made through the platform API against a loopback receiver standing in for its
// service: it goes active, a mutation's console line and thrown error arrive in the kind's shape,
// an update takes effect, and after a delete its row is gone and nothing more is sent. A webhook's
// rotated secret signs from the rotation's answer on, and credentials in a webhook URL never
// reach the log, a failure reason or a view.
#include <gtest/gtest.h>

// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "base/json/json.h"
#include "local_backend/tests/backend_server.h"
#include "log_streaming/sinks/webhook.h"
#include "log_streaming/tests/receiver.h"

namespace quorva::local_backend {
namespace {
namespace server_log_sinks_test {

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

// The test app, its `notes:add` mutation logging one console line and, for the body "fail",
// throwing an application error carrying data.
json::Value push_app() {
  const char* root = std::getenv("QUORVA_SOURCE_DIR");
  json::Value push = json::parse(
      testing::slurp(std::string(root != nullptr ? root : ".") +
                     "/src/local_backend/tests/fixtures/push_app/push_config.json"));
  for (json::Value& m : push.as_object().find("modules")->as_array()) {
    if (m.find("path")->as_string() != "notes.js") continue;
    std::string source = m.find("source")->as_string();
    const std::string insert = R"(handler: async (ctx, args) => ctx.db.insert("notes", args))";
    const size_t at = source.find(insert);
    if (at == std::string::npos) throw std::runtime_error("the fixture's mutation changed");
    source.replace(at, insert.size(),
                   R"(handler: async (ctx, args) => { console.log("quorva note " + args.body); )"
                   R"(if (args.body === "fail") throw new QuorvaError({ why: "quorva data" }); )"
                   R"(return ctx.db.insert("notes", args); })");
    m.as_object().set("source", source);
  }
  return push;
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 30s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// One kind of stream: how it is made and changed through the API, and how its deliveries look
// on the receiver (which stands in for every outside service).
struct KindCase {
  const char* name;
  // The create body, "ORIGIN" standing for the receiver's origin.
  std::string create;
  // Where its deliveries go.
  std::string path;
  // In a delivery after the mutation: the console line (empty for an exceptions-only kind) and
  // the thrown error.
  std::vector<std::string> console;
  std::vector<std::string> error;
  // The update body and what a delivery shows after it.
  std::string update;
  std::string updated;
};

std::string with_origin(std::string text, const std::string& origin) {
  for (size_t at; (at = text.find("ORIGIN")) != std::string::npos;) {
    text.replace(at, 6, origin);
  }
  return text;
}

class ServerLogStreamsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The database and storage live beside the server, so that a second one can serve them.
    char dir_template[] = "/tmp/quorva-log-streams-XXXXXX";
    ASSERT_NE(mkdtemp(dir_template), nullptr);
    dir_ = dir_template;
    std::filesystem::create_directories(dir_ + "/storage");
    options_.db_spec = dir_ + "/db.sqlite3";
    options_.storage_dir = dir_ + "/storage";
    options_.secret = testing::random_hex(32);
    // Every outside service's default endpoint stands in on the receiver.
    options_.env = {{"LOG_MANAGER_AGGREGATION_INTERVAL", "50"},
                    {"LOG_SINK_VENDOR_ORIGIN", receiver_.origin()}};
    server_ = std::make_unique<BackendServer>(options_);
    json::Value push = push_app();
    push.as_object().set("adminKey", server_->admin_key());
    ASSERT_EQ(testing::fetch(server_->port(), "POST", "/api/push_config", json_type_,
                             json::to_string(push))
                  .status,
              200);
    admin_ = json_type_;
    admin_.push_back("Authorization: Quorva " + server_->admin_key());
  }

  void TearDown() override {
    server_.reset();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  // Stops the server and starts another one on the same data.
  void restart() {
    server_->interrupt();
    ASSERT_EQ(server_->wait_exit(60s), 0) << server_->log();
    server_.reset();
    server_ = std::make_unique<BackendServer>(options_);
  }

  testing::Reply api(std::string_view method, const std::string& target,
                     const std::string& body = "") {
    return testing::fetch(server_->port(), method, "/api/v1/" + target, admin_, body);
  }
  void mutation(std::string_view body) {
    (void)testing::fetch(server_->port(), "POST", "/api/mutation", json_type_,
                         R"({"path":"notes:add","args":{"author":"a","body":")" +
                             std::string(body) + R"("}})");
  }
  bool active(const std::string& id) {
    return wait_until([&] {
      return api("GET", "get_log_stream/" + id).body.find(R"("status":{"type":"active"})") !=
             std::string::npos;
    });
  }
  // Whether a request at `path` made after the first `since` ones holds every needle.
  bool delivered(size_t since, const std::string& path, const std::vector<std::string>& needles) {
    return wait_until([&] {
      const auto seen = receiver_.seen();
      for (size_t i = since; i < seen.size(); ++i) {
        if (!seen[i].target.starts_with(path)) continue;
        bool all = true;
        for (const std::string& n : needles) all &= seen[i].body.find(n) != std::string::npos;
        if (all) return true;
      }
      return false;
    });
  }
  std::string seen_text(size_t since) {
    std::string out;
    const auto seen = receiver_.seen();
    for (size_t i = since; i < seen.size(); ++i) {
      out += seen[i].method + " " + seen[i].target + "\n" + seen[i].body.substr(0, 4000) + "\n";
    }
    return out;
  }

  log_streaming::testing::Receiver receiver_;
  std::string dir_;
  BackendOptions options_;
  std::unique_ptr<BackendServer> server_;
  const std::vector<std::string> json_type_ = {"Content-Type: application/json"};
  std::vector<std::string> admin_;
};

TEST_F(ServerLogStreamsTest, EachKindStreamsAMutationsLineAndErrorAndStopsWhenDeleted) {
  // URLs that are no http or https URL are refused.
  for (const std::string url : {"ftp://127.0.0.1/hook", "127.0.0.1/hook", "hook"}) {
    const testing::Reply refused = api(
        "POST", "create_log_stream",
        R"({"logStreamType":"webhook","format":"json","url":")" + url + R"("})");
    EXPECT_EQ(refused.status, 400) << url;
    EXPECT_NE(refused.body.find("InvalidWebhookUrl"), std::string::npos) << refused.body;
  }

  const std::string dsn = "http://public@" + receiver_.origin().substr(strlen("http://")) + "/1";
  const KindCase cases[] = {
      {"webhook",
       R"({"logStreamType":"webhook","format":"jsonl","url":"ORIGIN/hook"})",
       "/hook",
       {R"("topic":"console")", R"("message":"quorva note fail")"},
       {R"("topic":"function_execution")", R"("status":"failure")", "quorva data"},
       R"({"logStreamType":"webhook","format":"json"})",
       "[{"},
      {"datadog",
       R"({"logStreamType":"datadog","siteLocation":"US1","ddApiKey":"dd-key","ddTags":[]})",
       "/api/v2/logs",
       {R"("topic":"console")", R"("message":"quorva note fail")"},
       {R"("topic":"function_execution")", R"("status":"failure")", "quorva data"},
       R"({"logStreamType":"datadog","ddTags":["quorva:updated"]})",
       "quorva:updated"},
      {"axiom",
       R"({"logStreamType":"axiom","apiKey":"axiom-key","datasetName":"quorva","attributes":[]})",
       "/v1/",
       {R"("data":{"timestamp":)", R"("topic":"console")", R"("message":"quorva note fail")"},
       {R"("topic":"function_execution")", R"("status":"failure")", "quorva data"},
       R"({"logStreamType":"axiom","attributes":[{"key":"quorva","value":"updated"}]})",
       R"("attributes":{"quorva":"updated"})"},
      // Exceptions only: the thrown error with its data in the event's context and the caller's
      // address.
      {"sentry",
       R"({"logStreamType":"sentry","dsn":")" + dsn + R"("})",
       "/api/1/envelope/",
       {},
       {R"("type":"Error")", R"("contexts":{"QuorvaError":{"data":{"why":"quorva data"}}})",
        R"("ip_address":)"},
       R"({"logStreamType":"sentry","tags":{"quorva":"updated"}})",
       R"("quorva":"updated")"},
      {"PostHog logs",
       R"({"logStreamType":"postHogLogs","apiKey":"ph-key","host":"ORIGIN"})",
       "/i/v1/logs",
       {"quorva note fail", R"("quorva.topic")"},
       {"function_execution", "quorva data"},
       R"({"logStreamType":"postHogLogs","serviceName":"quorva-updated"})",
       "quorva-updated"},
      {"PostHog error tracking",
       R"({"logStreamType":"postHogErrorTracking","apiKey":"ph-key"})",
       "/i/v0/e/",
       {},
       {R"("event":"$exception")", "quorva data"},
       R"({"logStreamType":"postHogErrorTracking","apiKey":"updated-key"})",
       R"("api_key":"updated-key")"},
  };
  for (const KindCase& c : cases) {
    SCOPED_TRACE(c.name);
    const testing::Reply created =
        api("POST", "create_log_stream", with_origin(c.create, receiver_.origin()));
    ASSERT_EQ(created.status, 200) << created.body;
    const std::string id = json::parse(created.body).find("id")->as_string();
    ASSERT_TRUE(active(id)) << api("GET", "get_log_stream/" + id).body << server_->log();

    size_t mark = receiver_.seen().size();
    mutation("fail");
    if (!c.console.empty()) {
      EXPECT_TRUE(delivered(mark, c.path, c.console)) << seen_text(mark);
    }
    EXPECT_TRUE(delivered(mark, c.path, c.error)) << seen_text(mark);

    const testing::Reply updated = api("POST", "update_log_stream/" + id, c.update);
    ASSERT_EQ(updated.status, 200) << updated.body;
    ASSERT_TRUE(active(id));
    mark = receiver_.seen().size();
    mutation("fail");
    EXPECT_TRUE(delivered(mark, c.path, {c.updated, "quorva data"})) << seen_text(mark);

    ASSERT_EQ(api("POST", "delete_log_stream/" + id).status, 200);
    EXPECT_TRUE(wait_until([&] {
      return api("GET", "list_log_streams").body.find(id) == std::string::npos;
    })) << api("GET", "list_log_streams").body;
    mark = receiver_.seen().size();
    mutation("fail");
    mutation("kept");
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(receiver_.seen().size(), mark) << seen_text(mark);
  }
  // No key or DSN shows in the server's log.
  const std::string log = server_->log();
  for (const std::string& secret : {std::string("dd-key"), std::string("axiom-key"),
                                    std::string("ph-key"), std::string("updated-key"), dsn}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
  }
}

TEST_F(ServerLogStreamsTest, AnActiveStreamStreamsAgainAfterARestartWithoutVerification) {
  const testing::Reply created =
      api("POST", "create_log_stream",
          R"({"logStreamType":"webhook","format":"jsonl","url":")" + receiver_.origin() +
              R"(/hook"})");
  ASSERT_EQ(created.status, 200) << created.body;
  const std::string id = json::parse(created.body).find("id")->as_string();
  ASSERT_TRUE(active(id)) << api("GET", "get_log_stream/" + id).body << server_->log();
  // Going active took a verification request.
  ASSERT_TRUE(delivered(0, "/hook", {R"("topic":"verification")"})) << seen_text(0);

  const size_t mark = receiver_.seen().size();
  restart();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(server_->wait_for_log(
      "Found log sink with Active status that has not started. Updating to Restarting"))
      << server_->log();
  ASSERT_TRUE(active(id)) << api("GET", "get_log_stream/" + id).body << server_->log();
  mutation("after restart");
  ASSERT_TRUE(delivered(mark, "/hook", {R"("message":"quorva note after restart")"}))
      << seen_text(mark);
  // The first request after the restart is already a batch of events.
  const auto seen = receiver_.seen();
  ASSERT_GT(seen.size(), mark);
  EXPECT_EQ(seen[mark].body.find(R"("topic":"verification")"), std::string::npos)
      << seen_text(mark);
  for (size_t i = mark; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].body.find("Quorva connection test"), std::string::npos) << seen_text(mark);
  }
}

// A receiver that checks each webhook request's signature against the secret it holds, and
// switches to a rotated secret the moment the rotation answers: the sink must not sign with the
// old one from then on.
TEST_F(ServerLogStreamsTest, ARotatedSecretSignsFromTheRotationsAnswerOn) {
  std::mutex mu;
  std::string secret;  // empty: anything is accepted (until the stream's secret is known)
  std::vector<std::pair<std::string, bool>> requests;  // body, accepted
  log_streaming::testing::Receiver signing([&](const common::http::testing::Request& r) {
    std::lock_guard lock(mu);
    const std::string body = r.body();
    const bool ok = secret.empty() || std::string(r["x-webhook-signature"]) ==
                                          "sha256=" + log_streaming::hmac_sha256_hex(secret, body);
    requests.emplace_back(body, ok);
    return ok ? 200u : 401u;
  });
  const auto accepted_with = [&](size_t since, const std::string& needle) {
    return wait_until([&] {
      std::lock_guard lock(mu);
      for (size_t i = since; i < requests.size(); ++i) {
        if (requests[i].second && requests[i].first.find(needle) != std::string::npos) return true;
      }
      return false;
    });
  };
  const testing::Reply created = api(
      "POST", "create_log_stream",
      R"({"logStreamType":"webhook","format":"jsonl","url":")" + signing.origin() + R"(/hook"})");
  ASSERT_EQ(created.status, 200) << created.body;
  const json::Value answer = json::parse(created.body);
  const std::string id = answer.find("id")->as_string();
  {
    std::lock_guard lock(mu);
    secret = answer.find("hmacSecret")->as_string();
  }
  ASSERT_TRUE(active(id)) << api("GET", "get_log_stream/" + id).body << server_->log();
  mutation("before rotation");
  ASSERT_TRUE(accepted_with(0, "quorva note before rotation")) << server_->log();

  for (int rotation = 0; rotation < 3; ++rotation) {
    SCOPED_TRACE(rotation);
    const testing::Reply rotated = api("POST", "rotate_webhook_secret/" + id);
    ASSERT_EQ(rotated.status, 200) << rotated.body;
    size_t mark;
    {
      std::lock_guard lock(mu);
      secret = json::parse(rotated.body).find("hmacSecret")->as_string();
      mark = requests.size();
    }
    const std::string note = "after rotation " + std::to_string(rotation);
    mutation(note);
    EXPECT_TRUE(accepted_with(mark, "quorva note " + note)) << server_->log();
    std::lock_guard lock(mu);
    for (size_t i = mark; i < requests.size(); ++i) {
      EXPECT_TRUE(requests[i].second) << "signed with an old secret: " << requests[i].first;
    }
  }
  // The stream stayed as it was: active, showing the last secret.
  const std::string view = api("GET", "get_log_stream/" + id).body;
  EXPECT_NE(view.find(R"("status":{"type":"active"})"), std::string::npos) << view;
  std::lock_guard lock(mu);
  EXPECT_NE(view.find(secret), std::string::npos) << view;
}

// Credentials in a webhook URL (userinfo, a key in the query) stay out of the log, the failure
// reason and the view; a view's URL sent back in an update keeps the real one.
TEST_F(ServerLogStreamsTest, CredentialsInAStreamsUrlAreNeverShown) {
  // The first three requests (the check) get no answer at all: a transport error, whose text
  // quotes the URL.
  log_streaming::testing::Receiver receiver({0, 0, 0});
  const std::string host = receiver.origin().substr(std::strlen("http://"));
  const std::string url = "http://quorva-user:quorva-pw@" + host + "/hook?token=quorva-token&x=1";
  const std::string shown = "http://***@" + host + "/hook?token=***&x=1";
  const testing::Reply created =
      api("POST", "create_log_stream",
          R"({"logStreamType":"webhook","format":"json","url":")" + url + R"("})");
  ASSERT_EQ(created.status, 200) << created.body;
  const std::string id = json::parse(created.body).find("id")->as_string();
  std::string view;
  ASSERT_TRUE(wait_until([&] {
    view = api("GET", "get_log_stream/" + id).body;
    return view.find(R"("type":"failed")") != std::string::npos;
  })) << view;
  EXPECT_NE(view.find(R"("url":")" + shown + R"(")"), std::string::npos) << view;
  EXPECT_NE(view.find("error sending request for url (" + shown + ")"), std::string::npos) << view;
  EXPECT_NE(server_->log().find("Moving sink Webhook to Failed state"), std::string::npos);
  const std::string listed = api("GET", "list_log_streams").body;
  for (const std::string& secret : {"quorva-pw", "quorva-token", "quorva-user"}) {
    EXPECT_EQ(view.find(secret), std::string::npos) << view;
    EXPECT_EQ(listed.find(secret), std::string::npos) << listed;
    EXPECT_EQ(server_->log().find(secret), std::string::npos) << secret;
  }

  // The view's URL, sent back with another change, keeps the credentials.
  const testing::Reply updated =
      api("POST", "update_log_stream/" + id,
          R"({"logStreamType":"webhook","format":"jsonl","url":")" + shown + R"("})");
  ASSERT_EQ(updated.status, 200) << updated.body;
  ASSERT_TRUE(active(id)) << api("GET", "get_log_stream/" + id).body << server_->log();
  const auto seen = receiver.seen();
  ASSERT_GT(seen.size(), 3u);
  EXPECT_EQ(seen.back().target, "/hook?token=quorva-token&x=1");
  // base64 of "quorva-user:quorva-pw".
  EXPECT_EQ(seen.back().header("Authorization"), "Basic cXVvcnZhLXVzZXI6cXVvcnZhLXB3");
}

}  // namespace server_log_sinks_test
}  // namespace
}  // namespace quorva::local_backend

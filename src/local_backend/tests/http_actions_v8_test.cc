// The HTTP-action mount of the main port over a loopback listener, its actions run in real V8
// isolates: a router bundled with our server library, pushed into a whole application on
// SQLite. What a client sees of unmatched paths, streamed requests and responses, the 20 MiB
// cut and a disconnect, and what the function log records of them.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "base/json/json.h"
#include "isolate/environment/action/action_environment.h"
#include "isolate/environment/action/tests/http_app_bundle.h"
#include "isolate/environment/udf/udf_environment.h"
#include "isolate/environment/worker_environments.h"
#include "local_backend/tests/http_actions_fixture.h"

namespace quorva::local_backend {
namespace {
namespace http_actions_v8_test {

using namespace std::chrono_literals;
using common::http::testing::ClientRequest;
using common::http::testing::ClientResponse;
using common::http::testing::RawClient;
using testing::read_until;

using ::quorva::isolate::testing::http_app_bundle;

class HttpActionsV8Test : public testing::HttpActionsServerFixture {
 protected:
  isolate::Environments environments() override {
    isolate::Environments envs;
    envs.udf = isolate::make_udf_environments();
    envs.analyze = isolate::make_analyze_environments();
    envs.action = isolate::action::make_action_environments();
    return envs;
  }
  void push_router() override {
    model::modules::AnalyzeResults analysis;
    analysis.emplace(sync_types::CanonicalizedModulePath::from_str("http.js"),
                     application::application_function_runner::testing::http_router_module(
                         {"GET /*", "POST /*", "PUT /*"}));
    using common::functions::UdfType;
    model::modules::AnalyzedModule calls;
    for (const auto& [name, kind] : {std::pair{"count", UdfType::Query},
                                     {"add", UdfType::Mutation},
                                     {"twice", UdfType::Action},
                                     {"boom", UdfType::Query}}) {
      calls.functions.push(model::modules::AnalyzedFunction::make(
          sync_types::FunctionName::from_str(name), std::nullopt, kind,
          model::modules::Visibility::Public, model::modules::ArgsValidator::unvalidated(),
          model::modules::ReturnsValidator::unvalidated()));
    }
    analysis.emplace(sync_types::CanonicalizedModulePath::from_str("calls.js"), std::move(calls));
    std::vector<model::config::ModuleConfig> modules;
    for (const char* name : {"http.js", "calls.js"}) {
      modules.push_back(
          model::config::ModuleConfig{sync_types::ModulePath::from_str(name),
                                      model::modules::ModuleSource(http_app_bundle(name)),
                                      http_app_bundle(std::string(name) + ".map"),
                                      common::functions::ModuleEnvironment::Isolate});
    }
    push(std::move(modules), std::move(analysis));
  }

  // The log lines of the completed HTTP actions so far (waits for at least `count` of them),
  // each line as "{code or level}: {text}".
  std::vector<std::string> logged(size_t count) {
    std::vector<std::string> out;
    size_t seen = 0;
    double cursor = 0;
    while (seen < count) {
      auto [executions, next] = run(api_->application().function_log().stream(cursor));
      cursor = next;
      for (const application::function_log::FunctionExecution& e : executions) {
        if (e.udf_type != common::functions::UdfType::HttpAction) continue;
        ++seen;
        for (const events::log_lines::LogLine& line : e.log_lines.lines()) {
          const auto* s = line.structured();
          if (s == nullptr) continue;
          const std::string tag = s->system_metadata
                                      ? s->system_metadata->code
                                      : std::string(events::log_lines::to_string(s->level));
          out.push_back(tag + ": " + s->joined_messages());
        }
      }
    }
    return out;
  }
};

bool holds(const std::vector<std::string>& lines, std::string_view needle) {
  return std::any_of(lines.begin(), lines.end(),
                     [&](const std::string& l) { return l.find(needle) != std::string::npos; });
}

TEST_P(HttpActionsV8Test, AnswersAndUnmatchedPaths) {
  const ClientResponse hello = fetch("/http/hello?name=quorva");
  EXPECT_EQ(hello.status, 201);
  EXPECT_EQ(hello.body, "hello quorva");
  // The router matches nothing: its 404 text, the handler never called.
  const ClientResponse none = fetch("/http/nothing/here");
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(none.body, "No matching routes found");
  // A handler that throws before answering: the caller sees the server's error answer.
  const ClientResponse failed = fetch("/http/fail");
  EXPECT_EQ(failed.status, 500);
  EXPECT_NE(failed.body.find("the handler failed"), std::string::npos) << failed.body;
}

// The script reads the request body as a stream, chunk by chunk as the client sends them. (The
// connection reads a request body only while the answer waits for its next part, so a client
// that waits for the answer before it sends more is not served before its body ends.)
TEST_P(HttpActionsV8Test, TheRequestBodyStreamsIntoTheScript) {
  RawClient client(server_->port());
  client.send(
      "POST /http/echo HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n"
      "Connection: close\r\n\r\n6\r\nfirst \r\n");
  std::this_thread::sleep_for(50ms);
  client.send("7\r\nsecond \r\n");
  std::this_thread::sleep_for(50ms);
  client.send("4\r\nlast\r\n0\r\n\r\n");
  const std::string seen = client.read_all();
  EXPECT_TRUE(seen.starts_with("HTTP/1.1 200")) << seen;
  EXPECT_NE(seen.find("FIRST "), std::string::npos) << seen;
  EXPECT_NE(seen.find("SECOND "), std::string::npos) << seen;
  EXPECT_NE(seen.find("LAST"), std::string::npos) << seen;
  EXPECT_TRUE(seen.ends_with("0\r\n\r\n")) << seen;
  ClientRequest req;
  req.method = "POST";
  req.body = std::string(300000, 'q');
  const ClientResponse whole = fetch("/http/echo", req);
  EXPECT_EQ(whole.status, 200);
  EXPECT_TRUE(whole.body == std::string(300000, 'Q')) << whole.body.size();
}

TEST_P(HttpActionsV8Test, TheResponseBodyIsCutAtTwentyMebibytes) {
  const ClientResponse whole = fetch("/http/bytes/?size=20971520&chunk=1048576");
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body.size(), 20971520u);
  const ClientResponse cut = fetch("/http/bytes/?size=20971521&chunk=1048576");
  EXPECT_EQ(cut.status, 200);
  EXPECT_EQ(cut.body.size(), 20971520u);
  const std::vector<std::string> lines = logged(2);
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) {
                            return l.starts_with(
                                "error:httpAction: HttpResponseTooLarge: HTTP "
                                "actions support responses up to 20 MiB");
                          }),
            1)
      << ::testing::PrintToString(lines);
}

TEST_P(HttpActionsV8Test, AResponseStreamsBeforeItsEndAndAClientThatGoesAwayFiresTheSignal) {
  {
    RawClient client(server_->port());
    client.send("GET /http/wait HTTP/1.1\r\nHost: localhost\r\n\r\n");
    std::string seen;
    read_until(client, seen, "first");
    ASSERT_NE(seen.find("first"), std::string::npos) << seen;
    EXPECT_TRUE(seen.starts_with("HTTP/1.1 200")) << seen;
    // The run goes on: nothing ends the body while the client stays.
    EXPECT_EQ(read_until(client, seen, "0\r\n\r\n", 300ms).find("0\r\n\r\n"), std::string::npos);
  }  // the client goes away while the script waits on its request's signal
  // The script saw its signal fire, ended its body and the run completed.
  EXPECT_TRUE(holds(logged(1), "request aborted"));
}

TEST_P(HttpActionsV8Test, TheHandlerCallsQueriesMutationsAndActions) {
  ClientRequest req;
  req.method = "POST";
  const ClientResponse first = fetch("/http/nested", req);
  EXPECT_EQ(first.status, 200);
  const json::Value body = json::parse(first.body);
  ASSERT_TRUE(body.is_object()) << first.body;
  EXPECT_EQ(json::to_string(*body.find("n")), "3");
  EXPECT_EQ(json::to_string(*body.find("count")), "1");
  EXPECT_EQ(json::to_string(*body.find("twice")), "6");
  // The nested query's error reaches the handler as the query's printed error.
  ASSERT_TRUE(body.find("failed")->is_string()) << first.body;
  EXPECT_TRUE(body.find("failed")->as_string().starts_with("Uncaught Error: boom from a query\n"))
      << first.body;
  // The mutation committed: the next request's query sees both rows.
  const ClientResponse second = fetch("/http/nested", req);
  EXPECT_NE(second.body.find(R"("count":2)"), std::string::npos) << second.body;
}

INSTANTIATE_TEST_SUITE_P(Sqlite, HttpActionsV8Test,
                         ::testing::Values(model::testing::Driver::Sqlite),
                         model::testing::driver_test_name);

}  // namespace http_actions_v8_test
}  // namespace
}  // namespace quorva::local_backend

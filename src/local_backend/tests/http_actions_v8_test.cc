// The HTTP-action mount of the main port over a loopback listener, its actions run in real V8
// isolates: a router bundled with our server library, pushed into a whole application on
// SQLite. What a client sees of unmatched paths, streamed requests and responses, the 20 MiB
// cut and a disconnect, and what the function log records of them.
#include <gtest/gtest.h>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "application/api/application_api.h"
#include "application/application_function_runner/tests/http_tree_test_util.h"
#include "application/tests/application_fixture.h"
#include "common/http/route_mapper.h"
#include "common/http/tests/test_server.h"
#include "isolate/environment/action/action_environment.h"
#include "isolate/environment/udf/udf_environment.h"
#include "isolate/environment/worker_environments.h"
#include "local_backend/http_actions.h"
#include "local_backend/router.h"

namespace quorva::local_backend {
namespace {

using namespace std::chrono_literals;
using common::http::testing::ClientRequest;
using common::http::testing::ClientResponse;
using common::http::testing::RawClient;

std::string bundle(const std::string& name) {
  std::ifstream in(std::string(QUORVA_HTTP_APP_BUNDLE) + "/" + name);
  std::stringstream s;
  s << in.rdbuf();
  EXPECT_FALSE(s.str().empty()) << name;
  return s.str();
}

// Reads from `client` until `needle` has arrived (at most 30 s); what was read.
std::string read_until(RawClient& client, std::string& seen, std::string_view needle) {
  char buf[65536];
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (seen.find(needle) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    boost::system::error_code ec;
    client.socket.non_blocking(true);
    const size_t n = client.socket.read_some(boost::asio::buffer(buf), ec);
    if (ec == boost::asio::error::would_block) {
      std::this_thread::sleep_for(5ms);
      continue;
    }
    if (ec) break;
    seen.append(buf, n);
  }
  client.socket.non_blocking(false);
  return seen;
}

class HttpActionsV8Test : public application::testing::ApplicationFixture {
 protected:
  void SetUp() override {
    RunnerFixture::SetUp();
    auto handles = runner_->core()->isolate_client().worker_handles();
    runner_.reset();
    run(handles->join_all());
    isolate::Environments envs;
    envs.udf = isolate::make_udf_environments();
    envs.analyze = isolate::make_analyze_environments();
    envs.action = isolate::action::make_action_environments();
    runner_ = make_runner(std::move(envs));

    set_udf_config(runtime::UnixTimestamp::from_secs(1600000000));
    model::modules::AnalyzeResults analysis;
    analysis.emplace(sync_types::CanonicalizedModulePath::from_str("http.js"),
                     application::application_function_runner::testing::http_router_module(
                         {"GET /*", "POST /*", "PUT /*"}));
    push({model::config::ModuleConfig{sync_types::ModulePath::from_str("http.js"),
                                      model::modules::ModuleSource(bundle("http.js")),
                                      bundle("http.js.map"),
                                      common::functions::ModuleEnvironment::Isolate}},
         std::move(analysis));

    api_ = std::make_shared<application::api::ApplicationApiImpl>(
        run(application::Application::create(inputs(storages()))));
    MainRouteTable table;
    table.http_actions = http_action_handler(RouterState{od_->rt, api_, nullptr});
    common::http::testing::ServiceOptions options;
    options.mapper = std::make_shared<common::http::HttpActionRouteMapper>();
    server_.emplace(assemble_router(std::move(table), "quorva-test"), options);
  }
  void TearDown() override {
    server_.reset();
    if (api_) {
      try {
        run(api_->application().shutdown());
      } catch (const errors::Error&) {
      }
    }
    api_.reset();
    ApplicationFixture::TearDown();
  }

  ClientResponse fetch(const std::string& path, ClientRequest req = {}) {
    return common::http::testing::fetch(server_->url(path), req);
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

  std::shared_ptr<application::api::ApplicationApiImpl> api_;
  std::optional<common::http::testing::TestServer> server_;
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

TEST_P(HttpActionsV8Test, TheRequestBodyStreamsInAndTheResponseOutBeforeEitherEnds) {
  RawClient client(server_->port());
  client.send(
      "POST /http/echo HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n"
      "Connection: close\r\n\r\n6\r\nfirst \r\n");
  std::string seen;
  read_until(client, seen, "FIRST ");
  ASSERT_NE(seen.find("FIRST "), std::string::npos) << seen;
  EXPECT_TRUE(seen.starts_with("HTTP/1.1 200")) << seen;
  // The response goes on with each chunk the client sends, while the request is still open.
  client.send("7\r\nsecond \r\n");
  read_until(client, seen, "SECOND ");
  ASSERT_NE(seen.find("SECOND "), std::string::npos) << seen;
  client.send("4\r\nlast\r\n0\r\n\r\n");
  seen += client.read_all();
  EXPECT_NE(seen.find("LAST"), std::string::npos) << seen;
  EXPECT_TRUE(seen.ends_with("0\r\n\r\n")) << seen;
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
                            return l.starts_with("error:httpAction: HttpResponseTooLarge: HTTP "
                                                 "actions support responses up to 20 MiB");
                          }),
            1)
      << ::testing::PrintToString(lines);
}

TEST_P(HttpActionsV8Test, AClientThatGoesAwayFiresTheRequestSignal) {
  {
    RawClient client(server_->port());
    client.send("GET /http/wait HTTP/1.1\r\nHost: localhost\r\n\r\n");
    std::string seen;
    read_until(client, seen, "first");
    ASSERT_NE(seen.find("first"), std::string::npos) << seen;
  }  // the client goes away while the script waits on its request's signal
  // The script saw its signal fire, ended its body and the run completed.
  EXPECT_TRUE(holds(logged(1), "request aborted"));
}

INSTANTIATE_TEST_SUITE_P(Sqlite, HttpActionsV8Test,
                         ::testing::Values(model::testing::Driver::Sqlite),
                         model::testing::driver_test_name);

}  // namespace
}  // namespace quorva::local_backend

#pragma once
// The HTTP-action mount of the main port over a loopback listener, in front of a whole
// application on SQLite whose isolate pool runs the environments a test gives it; and a raw
// client's reads of a streamed answer.

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#if !defined(__clang__)  // a g++ warning
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "application/api/application_api.h"
#include "application/application_function_runner/tests/http_tree_test_util.h"
#include "application/tests/application_fixture.h"
#include "common/http/route_mapper.h"
#include "common/http/tests/test_server.h"
#include "local_backend/http_actions.h"
#include "local_backend/router.h"

namespace quorva::local_backend::testing {

// Reads from `client` until `needle` has arrived (at most `wait`); what was read.
inline std::string read_until(common::http::testing::RawClient& client, std::string& seen,
                              std::string_view needle,
                              std::chrono::milliseconds wait = std::chrono::seconds(30)) {
  char buf[65536];
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (seen.find(needle) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    boost::system::error_code ec;
    client.socket.non_blocking(true);
    const size_t n = client.socket.read_some(boost::asio::buffer(buf), ec);
    if (ec == boost::asio::error::would_block) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    if (ec) break;
    seen.append(buf, n);
  }
  client.socket.non_blocking(false);
  return seen;
}

class HttpActionsServerFixture : public application::testing::ApplicationFixture {
 protected:
  // The environments of the pool, and the router module (with its analysis) pushed before the
  // application starts.
  virtual isolate::Environments environments() = 0;
  virtual void push_router() = 0;

  void SetUp() override {
    RunnerFixture::SetUp();
    auto handles = runner_->core()->isolate_client().worker_handles();
    runner_.reset();
    run(handles->join_all());
    runner_ = make_runner(environments());
    set_udf_config(runtime::UnixTimestamp::from_secs(1600000000));
    push_router();

    api_ = std::make_shared<application::api::ApplicationApiImpl>(
        run(application::Application::create(inputs(storages()))));
    MainRouteTable table;
    table.http_actions = http_action_handler(RouterState{od_->rt, api_, nullptr, nullptr, nullptr});
    common::http::testing::ServiceOptions options;
    options.mapper = std::make_shared<common::http::HttpActionRouteMapper>();
    server_.emplace(assemble_router(std::move(table), "quorva-test"), options);
  }
  void TearDown() override {
    server_.reset();
    shut_down(api_);
    ApplicationFixture::TearDown();
  }

  common::http::testing::ClientResponse fetch(const std::string& path,
                                              common::http::testing::ClientRequest req = {}) {
    return common::http::testing::fetch(server_->url(path), req);
  }

  std::shared_ptr<application::api::ApplicationApiImpl> api_;
  std::optional<common::http::testing::TestServer> server_;
};

}  // namespace quorva::local_backend::testing

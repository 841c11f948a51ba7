// The server side of bench/compare-sync: the public function routes and the sync routes over a
// whole application (SQLite in a temp dir, real isolates) on a loopback port it prints. The app
// has q.js: counter (the counter document's n, 0 before the first bump) and bump (adds 1 to it,
// answers the new n). Serves until SIGTERM or SIGINT, then shuts the application down.
//
// It reuses the application fixture of the tests (one parameterised test that serves), so the
// server is the same whole application the sync socket tests run against.
#include <gtest/gtest.h>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <thread>

#include "application/api/application_api.h"
#include "application/tests/application_fixture.h"
#include "common/http/tests/test_server.h"
#include "local_backend/public_api.h"
#include "local_backend/subs.h"

namespace quorva::local_backend {
namespace {

using isolate::testing::export_fn;
using isolate::testing::module;

std::atomic<bool> stop_requested{false};

class SyncBenchServer : public application::testing::ApplicationFixture {
 protected:
  void SetUp() override {
    RunnerFixture::SetUp();
    const std::string first =
        "const p = await call('1.0/queryPage', { query: { source: { type: 'FullTableScan', "
        "tableName: 'counters', order: 'asc' }, operators: [] }, pageSize: 1 }); "
        "const doc = p.page[0];";
    push({module("q.js", "import { call } from './syscalls';\n" +
                             export_fn("counter", "query", first + " return doc ? doc.n : 0;") +
                             export_fn("bump", "mutation",
                                       first + " if (!doc) { await call('1.0/insert', { table: "
                                               "'counters', value: { n: 1 } }); return 1; } "
                                               "await call('1.0/shallowMerge', { id: doc._id, "
                                               "value: { n: doc.n + 1 } }); return doc.n + 1;"))});
    set_udf_config(runtime::UnixTimestamp::from_secs(1600000000));
    api_ = std::make_shared<application::api::ApplicationApiImpl>(
        run(application::Application::create(inputs(storages()))));
    RouterState state{od_->rt, api_, nullptr, nullptr, nullptr};
    common::http::Router api = public_api_router(state);
    api.merge(sync_router(state));
    common::http::Router root;
    root.nest("/api", std::move(api));
    common::http::testing::ServiceOptions options;
    // Every client of the benchmark is one connection; the limit is on requests in flight.
    options.max_concurrency = 100000;
    server_.emplace(std::move(root), options);
  }
  void TearDown() override {
    server_.reset();
    shut_down(api_);
    ApplicationFixture::TearDown();
  }

  std::shared_ptr<application::api::ApplicationApiImpl> api_;
  std::optional<common::http::testing::TestServer> server_;
};

TEST_P(SyncBenchServer, Serve) {
  std::printf("sync bench server listening on %u\n", server_->port());
  std::fflush(stdout);
  while (!stop_requested.load()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

INSTANTIATE_TEST_SUITE_P(Sqlite, SyncBenchServer, ::testing::Values(model::testing::Driver::Sqlite),
                         [](const auto&) { return std::string("Sqlite"); });

}  // namespace
}  // namespace quorva::local_backend

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  auto on_signal = +[](int) { quorva::local_backend::stop_requested.store(true); };
  std::signal(SIGTERM, on_signal);
  std::signal(SIGINT, on_signal);
  return RUN_ALL_TESTS();
}

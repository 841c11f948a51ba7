// The server side of bench/compare-sync: the public function routes and the sync routes over a
// whole application (SQLite in a temp dir, real isolates) on a loopback port it prints. The app
// has q.js: counter (the counter document's n, 0 before the first bump) and bump (adds 1 to it,
// answers the new n). Serves until SIGTERM or SIGINT, then shuts the application down.
// SYNC_BENCH_STAGES=<file>: the stages of every function call are timed and written there at the
// end (see write_stages).
//
// It reuses the application fixture of the tests (one parameterised test that serves), so the
// server is the same whole application the sync socket tests run against. As in the backend, the
// HTTP service runs on the application's own runtime: a connection, its sync session and the
// work they start share the worker threads, and a request's steps stay on its connection's
// thread instead of crossing between two sets of threads.
#include <gtest/gtest.h>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>

#include "application/api/application_api.h"
#include "application/tests/application_fixture.h"
#include "common/http/service.h"
#include "isolate/call_stages.h"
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
    // Every client of the benchmark is one connection; the limit is on requests in flight.
    common::http::QuorvaHttpService service(od_->rt, std::move(root), "sync-bench-server",
                                            "1.0.0-bench", 100000, std::chrono::seconds(30),
                                            std::make_shared<common::http::NoopRouteMapper>());
    std::promise<uint16_t> port;
    std::future<uint16_t> port_future = port.get_future();
    od_->rt->spawn_background(
        "sync_bench_serve",
        [this, service = std::move(service),
         port = std::move(port)]() mutable -> runtime::Future<void> {
          std::optional<errors::Error> failure;
          bool listening = false;
          try {
            common::http::SocketAddress address(
                boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
            runtime::Future<void> shutdown = stop_->wait();
            co_await std::move(service).serve(std::move(address), std::move(shutdown),
                                              [&](boost::asio::ip::tcp::endpoint e) {
                                                listening = true;
                                                port.set_value(e.port());
                                              });
          } catch (const errors::Error& e) {
            failure.emplace(e);
          }
          if (failure) std::fprintf(stderr, "sync bench server: %s\n", failure->display().c_str());
          // A service that never listened leaves the set-up waiting for its port: port 0 fails it.
          if (!listening) port.set_value(0);
          served_.set_value();
        });
    port_ = port_future.get();
    ASSERT_NE(port_, 0) << "the sync bench server did not start listening";
  }
  void TearDown() override {
    stop_->set();
    served_.get_future().wait_for(std::chrono::seconds(30));
    shut_down(api_);
    ApplicationFixture::TearDown();
  }

  std::shared_ptr<application::api::ApplicationApiImpl> api_;
  std::shared_ptr<runtime::AsyncEvent> stop_ = runtime::AsyncEvent::make();
  std::promise<void> served_;
  uint16_t port_ = 0;
};

// With SYNC_BENCH_STAGES set to a file name, the function calls' stages (isolate/call_stages.h)
// are recorded while the server runs and written there at the end: one line per stage, its
// samples in the order they were taken.
void write_stages(const char* file) {
  using isolate::call_stages::Stage;
  std::FILE* out = std::fopen(file, "w");
  if (out == nullptr) return;
  for (int i = 0; i < static_cast<int>(Stage::kCount); ++i) {
    std::vector<double> samples = isolate::call_stages::take_micros(Stage(i));
    std::fprintf(out, "%s:", std::string(isolate::call_stages::name(Stage(i))).c_str());
    for (double s : samples) std::fprintf(out, " %.1f", s);
    std::fprintf(out, "\n");
  }
  std::fclose(out);
}

TEST_P(SyncBenchServer, Serve) {
  const char* stages = std::getenv("SYNC_BENCH_STAGES");
  if (stages != nullptr) isolate::call_stages::set_enabled(true);
  std::printf("sync bench server listening on %u\n", port_);
  std::fflush(stdout);
  while (!stop_requested.load()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  if (stages != nullptr) write_stages(stages);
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

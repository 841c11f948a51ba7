// The serving lifecycle: Ctrl-C drains open requests before the application stops, a second
// Ctrl-C forces the stop, a fatal error stops at once, and serve or drain errors end the server.
#include "local_backend/main_server.h"

#include <gtest/gtest.h>

// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <atomic>
#include <csignal>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/log/log.h"
#include "common/http/tests/test_server.h"
#include "runtime/testing.h"

namespace quorva::local_backend {
namespace {
namespace main_server_test {

using runtime::AsyncEvent;

// Interrupts fired by the test, from any thread.
class FakeInterrupts final : public InterruptSource {
 public:
  void fire() {
    ++pending_;
    notify_.notify();
  }
  runtime::Future<void> next() override {
    while (pending_ == 0) co_await notify_.wait();
    --pending_;
  }

 private:
  std::atomic<int> pending_ = 0;
  runtime::Notify notify_;
};

struct Listener {
  ShutdownBroadcast broadcast;
  // The slow request still in flight when the server is told to stop.
  std::shared_ptr<AsyncEvent> request_done = AsyncEvent::make();
  std::optional<std::string> bind_error;
};

runtime::Future<void> serve_listeners(std::shared_ptr<Listener> l) {
  if (l->bind_error) throw errors::Error(*l->bind_error);
  co_await l->broadcast.recv();
  co_await l->request_done->wait();
}

struct Application {
  bool shut_down = false;
  std::optional<std::string> error;
};

runtime::Future<void> shutdown_application(std::shared_ptr<Application> app) {
  if (app->error) throw errors::Error(*app->error);
  app->shut_down = true;
  co_return;
}

// The lifecycle as a task of its own, its outcome kept (a spawned task may not fail).
runtime::Future<void> run_lifecycle(runtime::RuntimePtr rt, ServingSession session,
                                    std::shared_ptr<InterruptSource> interrupts,
                                    std::shared_ptr<std::optional<std::string>> error) {
  try {
    co_await serve_until_stopped(rt, std::move(session), interrupts);
  } catch (const errors::Error& e) {
    *error = e.display();
  }
}

class ServingLifecycleTest : public ::testing::Test {
 protected:
  // Starts the lifecycle and lets it settle into serving.
  void start() {
    auto [sender, receiver] = runtime::oneshot<errors::Error>();
    fatal_.emplace(std::move(sender));
    ServingSession session;
    session.serve = [l = listener_] { return serve_listeners(l); };
    session.shutdown_application = [a = app_] { return shutdown_application(a); };
    session.broadcast = listener_->broadcast;
    session.fatal_errors.emplace(std::move(receiver));
    handle_ = rt_->spawn("main", run_lifecycle(rt_, std::move(session), interrupts_, error_));
    rt_->run_until_idle();
  }
  // The lifecycle's own lines, in order.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (const auto& r : logs_.records()) {
      if (r.target == kLogTarget) out.push_back(r.message);
    }
    return out;
  }
  // Waits for the lifecycle to end; its error, if any.
  std::optional<std::string> finish() {
    rt_->block_on(handle_->join());
    return *error_;
  }

  log::CapturedLogs logs_;
  std::shared_ptr<runtime::TestRuntime> rt_ = runtime::TestRuntime::make();
  std::shared_ptr<Listener> listener_ = std::make_shared<Listener>();
  std::shared_ptr<Application> app_ = std::make_shared<Application>();
  std::shared_ptr<FakeInterrupts> interrupts_ = std::make_shared<FakeInterrupts>();
  std::optional<runtime::ShutdownSignal> fatal_;
  std::unique_ptr<runtime::SpawnHandle> handle_;
  std::shared_ptr<std::optional<std::string>> error_ =
      std::make_shared<std::optional<std::string>>();
};

TEST_F(ServingLifecycleTest, CtrlCServesTheOpenRequestThenStopsTheApplication) {
  start();
  EXPECT_TRUE(lines().empty());
  interrupts_->fire();
  rt_->run_until_idle();
  // Stopping, but the request in flight holds the drain.
  EXPECT_TRUE(listener_->broadcast.sent());
  EXPECT_EQ(lines(),
            (std::vector<std::string>{"Received Ctrl-C signal!",
                                      "Shutdown initiated, draining existing requests..."}));
  EXPECT_FALSE(handle_->is_finished());
  EXPECT_FALSE(app_->shut_down);
  // No cool-down: time alone does not end the drain.
  rt_->advance(std::chrono::hours(1));
  EXPECT_FALSE(handle_->is_finished());

  listener_->request_done->set();
  EXPECT_EQ(finish(), std::nullopt);
  EXPECT_TRUE(app_->shut_down);
  EXPECT_EQ(lines(),
            (std::vector<std::string>{
                "Received Ctrl-C signal!", "Shutdown initiated, draining existing requests...",
                "Shutting down application...", "Server successfully shut down."}));
}

TEST_F(ServingLifecycleTest, SecondCtrlCForcesTheStop) {
  start();
  interrupts_->fire();
  rt_->run_until_idle();
  interrupts_->fire();
  EXPECT_EQ(finish(), std::nullopt);
  EXPECT_FALSE(app_->shut_down);
  EXPECT_EQ(lines(), (std::vector<std::string>{"Received Ctrl-C signal!",
                                               "Shutdown initiated, draining existing requests...",
                                               "Forcibly shutting down!"}));
  EXPECT_TRUE(logs_.contains(log::Level::warn, "Forcibly shutting down!"));
}

TEST_F(ServingLifecycleTest, FatalErrorStopsWithoutWaitingForRequestsOrTheApplication) {
  start();
  fatal_->signal(errors::Error("committer failed"));
  // Only the first signal reaches the server.
  fatal_->signal(errors::Error("second failure"));
  EXPECT_EQ(finish(), std::nullopt);
  EXPECT_TRUE(listener_->broadcast.sent());
  EXPECT_FALSE(listener_->request_done->is_set());
  EXPECT_FALSE(app_->shut_down);
  std::vector<std::string> got = lines();
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.front(), "Received a fatal error. Shutting down immediately");
  EXPECT_EQ(got.back(), "Cool down expired. Shutting down");
  EXPECT_EQ(std::count(got.begin(), got.end(), "Received a fatal error. Shutting down immediately"),
            1);
  EXPECT_EQ(std::count(got.begin(), got.end(), "Shutting down application..."), 0);
}

TEST_F(ServingLifecycleTest, ServeAndDrainErrorsEndTheServer) {
  listener_->bind_error = "Address already in use (os error 98)";
  start();
  EXPECT_EQ(finish(), std::optional<std::string>("Address already in use (os error 98)"));
  EXPECT_TRUE(lines().empty()) << "no drain after a serve error";
  EXPECT_FALSE(app_->shut_down);
}

TEST_F(ServingLifecycleTest, ApplicationShutdownErrorEndsTheServer) {
  app_->error = "worker failed to stop";
  start();
  interrupts_->fire();
  listener_->request_done->set();
  EXPECT_EQ(finish(), std::optional<std::string>("worker failed to stop"));
  std::vector<std::string> got = lines();
  EXPECT_EQ(std::count(got.begin(), got.end(), "Server successfully shut down."), 0);
}

// The slow request of the test over the real HTTP service: it tells the test it has begun, then
// waits to be released.
struct SlowRoute {
  std::promise<void> entered;
  std::shared_ptr<AsyncEvent> release = AsyncEvent::make();
};

runtime::Future<common::http::Response> slow(std::shared_ptr<SlowRoute> route) {
  route->entered.set_value();
  co_await route->release->wait();
  co_return common::http::Response::text("done");
}

runtime::Future<void> run_lifecycle_to(
    runtime::RuntimePtr rt, ServingSession session, std::shared_ptr<InterruptSource> interrupts,
    std::shared_ptr<std::promise<std::optional<std::string>>> done) {
  std::optional<std::string> error;
  try {
    co_await serve_until_stopped(rt, std::move(session), interrupts);
  } catch (const errors::Error& e) {
    error = e.display();
  }
  done->set_value(error);
}

TEST(ServingLifecycleOverHttp, CtrlCServesTheSlowRequestThenStops) {
  log::CapturedLogs logs;
  // The TLS library's exit-time cleanup must run after the executor's threads have ended (exit
  // handlers run in reverse order), or their thread-local state is reported as leaked.
  curl_global_init(CURL_GLOBAL_DEFAULT);
  auto rt = runtime::ProdRuntime::make(common::http::testing::shared_executor());
  auto route = std::make_shared<SlowRoute>();
  common::http::Router router;
  router.get("/slow", [route](common::http::Request&) { return slow(route); });

  LocalConfig config;
  config.interface = "127.0.0.1";
  config.port = 0;
  std::promise<uint16_t> port;
  ServingSession session;
  session.serve =
      main_listener(rt, config, std::move(router), session.broadcast,
                    [&port](boost::asio::ip::tcp::endpoint e) { port.set_value(e.port()); });
  auto app = std::make_shared<Application>();
  session.shutdown_application = [app] { return shutdown_application(app); };
  auto interrupts = std::make_shared<FakeInterrupts>();
  auto done = std::make_shared<std::promise<std::optional<std::string>>>();
  auto finished = done->get_future();
  rt->spawn_background("main", run_lifecycle_to(rt, std::move(session), interrupts, done));

  auto port_future = port.get_future();
  ASSERT_EQ(port_future.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  const std::string url = "http://127.0.0.1:" + std::to_string(port_future.get()) + "/slow";
  common::http::testing::ClientResponse response;
  std::thread client([&] { response = common::http::testing::fetch(url); });
  ASSERT_EQ(route->entered.get_future().wait_for(std::chrono::seconds(20)),
            std::future_status::ready);

  interrupts->fire();
  auto lines = [&logs] {
    std::vector<std::string> out;
    for (const auto& r : logs.records()) {
      if (r.target == kLogTarget) out.push_back(r.message);
    }
    return out;
  };
  for (int i = 0; i < 2000 && lines().size() < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Draining: the request in flight holds it.
  EXPECT_EQ(lines(),
            (std::vector<std::string>{"Received Ctrl-C signal!",
                                      "Shutdown initiated, draining existing requests..."}));
  EXPECT_EQ(finished.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  EXPECT_FALSE(app->shut_down);

  route->release->set();
  client.join();
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, "done");
  ASSERT_EQ(finished.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(finished.get(), std::nullopt);
  EXPECT_TRUE(app->shut_down);
  EXPECT_EQ(lines(),
            (std::vector<std::string>{
                "Received Ctrl-C signal!", "Shutdown initiated, draining existing requests...",
                "Shutting down application...", "Server successfully shut down."}));
}

runtime::Future<void> two_interrupts(std::shared_ptr<InterruptSource> source,
                                     std::shared_ptr<std::promise<void>> first,
                                     std::shared_ptr<std::promise<void>> second) {
  co_await source->next();
  first->set_value();
  co_await source->next();
  second->set_value();
}

TEST(CtrlCSource, DeliversEachInterrupt) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  auto rt = runtime::ProdRuntime::make(common::http::testing::shared_executor());
  std::shared_ptr<InterruptSource> source = ctrl_c_source(rt->executor());
  auto first = std::make_shared<std::promise<void>>();
  auto second = std::make_shared<std::promise<void>>();
  auto first_seen = first->get_future(), second_seen = second->get_future();
  rt->spawn_background("main", two_interrupts(source, first, second));
  // The handler is installed with the source, so the signal is caught, not fatal.
  ASSERT_EQ(::raise(SIGINT), 0);
  ASSERT_EQ(first_seen.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(second_seen.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  ASSERT_EQ(::raise(SIGINT), 0);
  EXPECT_EQ(second_seen.wait_for(std::chrono::seconds(20)), std::future_status::ready);
}

}  // namespace main_server_test
}  // namespace
}  // namespace quorva::local_backend

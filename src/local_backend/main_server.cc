#include "local_backend/main_server.h"

// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <vector>

#include "base/log/log.h"
#include "base/sentry/client.h"
#include "cmd_util/logging.h"
#include "common/errors/report.h"
#include "common/errors/sentry.h"
#include "common/http/route_mapper.h"
#include "common/http/service.h"
#include "common/knobs/knobs.h"
#include "common/runtime/task_names.h"
#include "common/types/ensure_utc.h"
#include "db_connection/db_connection.h"
#include "isolate/scheduler.h"
#include "keybroker/secret.h"
#include "local_backend/app_state.h"
#include "local_backend/beacon.h"
#include "local_backend/router.h"
#include "local_backend/site_proxy.h"
#include "metrics/reporting.h"
#include "runtime/prod.h"

namespace quorva::local_backend {

namespace {

namespace asio = boost::asio;
using runtime::AsyncEvent;

// How long an exit waits for the isolate worker threads to dispose their isolates.
constexpr std::chrono::seconds kIsolateWorkersEndLimit{10};

class SignalSetSource final : public InterruptSource {
 public:
  explicit SignalSetSource(asio::any_io_executor executor) : signals_(executor, SIGINT) {}
  runtime::Future<void> next() override { co_await signals_.async_wait(asio::use_awaitable); }

 private:
  asio::signal_set signals_;
};

// How a helper task ended: `done` is set once it has, `failure` holds what it threw. Guarded by
// `mu`: the task may run on any worker thread.
struct Outcome {
  std::shared_ptr<AsyncEvent> done = AsyncEvent::make();
  std::mutex mu;
  std::exception_ptr failure;

  std::exception_ptr take() {
    std::lock_guard lock(mu);
    return failure;
  }
};

// What the lifecycle's helper tasks report back. Guarded by `mu`: the tasks may run on any
// worker thread.
struct LifecycleState {
  std::mutex mu;
  std::shared_ptr<Outcome> serve = std::make_shared<Outcome>();
  std::shared_ptr<AsyncEvent> fatal = AsyncEvent::make();
  // One event per interrupt: the first ends serving, the second forces the stop.
  std::array<std::shared_ptr<AsyncEvent>, 2> interrupts{AsyncEvent::make(), AsyncEvent::make()};
  std::array<std::exception_ptr, 2> interrupt_failures;
  std::shared_ptr<AsyncEvent> drain_done = AsyncEvent::make();
  std::exception_ptr drain_failure;
  std::shared_ptr<AsyncEvent> cool_down = AsyncEvent::make();

  std::exception_ptr take(std::exception_ptr& slot) {
    std::lock_guard lock(mu);
    return slot;
  }
};

bool is_cancellation(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const boost::system::system_error& e) {
    return e.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

// Runs `work` to its end and records how it ended in `out`. A cancelled run records nothing: it
// was abandoned, and nobody is left to tell.
runtime::Future<void> record_outcome(std::shared_ptr<Outcome> out,
                                     std::function<runtime::Future<void>()> work) {
  std::exception_ptr failure;
  try {
    co_await work();
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure && is_cancellation(failure)) co_return;
  {
    std::lock_guard lock(out->mu);
    out->failure = failure;
  }
  out->done->set();
}

runtime::Future<void> interrupt_task(std::shared_ptr<LifecycleState> st,
                                     std::shared_ptr<InterruptSource> source) {
  for (size_t i = 0; i < st->interrupts.size(); ++i) {
    std::exception_ptr failure;
    try {
      co_await source->next();
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure && is_cancellation(failure)) co_return;
    {
      std::lock_guard lock(st->mu);
      st->interrupt_failures[i] = failure;
    }
    st->interrupts[i]->set();
    if (failure) co_return;
  }
}

runtime::Future<void> fatal_task(std::shared_ptr<LifecycleState> st,
                                 std::shared_ptr<runtime::OneShotReceiver<errors::Error>> fatal) {
  std::optional<errors::Error> error = co_await fatal->recv();
  // The error was logged and reported when it was signalled. A signal dropped unused never fires.
  if (error) st->fatal->set();
}

runtime::Future<void> drain_task(std::shared_ptr<LifecycleState> st,
                                 std::function<runtime::Future<void>()> shutdown_application) {
  log::info(kLogTarget, "Shutdown initiated, draining existing requests...");
  co_await st->serve->done->wait();
  if (std::exception_ptr failure = st->serve->take()) {
    {
      std::lock_guard lock(st->mu);
      st->drain_failure = failure;
    }
    st->drain_done->set();
    co_return;
  }
  log::info(kLogTarget, "Shutting down application...");
  std::exception_ptr failure;
  try {
    co_await shutdown_application();
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure && is_cancellation(failure)) co_return;
  {
    std::lock_guard lock(st->mu);
    st->drain_failure = failure;
  }
  st->drain_done->set();
}

runtime::Future<void> cool_down_task(runtime::RuntimePtr rt, std::shared_ptr<LifecycleState> st,
                                     runtime::Duration d) {
  co_await rt->wait(d);
  st->cool_down->set();
}

// The order in which the ready events of one wake-up are looked at: random, so that no source
// can starve the others.
template <size_t N>
std::array<size_t, N> check_order(runtime::Runtime& rt) {
  std::array<size_t, N> order;
  for (size_t i = 0; i < N; ++i) order[i] = i;
  std::unique_ptr<runtime::Rng> rng = rt.rng();
  std::shuffle(order.begin(), order.end(), *rng);
  return order;
}

runtime::Future<void> serve_service(
    std::shared_ptr<common::http::QuorvaHttpService> service,
    std::shared_ptr<common::http::SocketAddress> address, ShutdownBroadcast broadcast,
    std::function<void(boost::asio::ip::tcp::endpoint)> on_listening) {
  runtime::Future<void> shutdown = broadcast.recv();
  co_await std::move(*service).serve(*address, std::move(shutdown), std::move(on_listening));
}

}  // namespace

std::function<runtime::Future<void>()> main_listener(
    runtime::RuntimePtr rt, const LocalConfig& config, common::http::Router router,
    ShutdownBroadcast broadcast, std::function<void(boost::asio::ip::tcp::endpoint)> on_listening) {
  const runtime::Duration timeout = *common::knobs::HTTP_SERVER_TIMEOUT_DURATION;
  auto service = std::make_shared<common::http::QuorvaHttpService>(
      rt, std::move(router), "backend", metrics::SERVER_VERSION_STR(), 128, timeout,
      std::make_shared<common::http::HttpActionRouteMapper>());
  // The interface was checked when the command line was read.
  auto address = std::make_shared<common::http::SocketAddress>(boost::asio::ip::tcp::endpoint(
      boost::asio::ip::make_address_v4(config.interface), config.port));
  return [service, address, broadcast, on_listening] {
    return serve_service(service, address, broadcast, on_listening);
  };
}

std::unique_ptr<InterruptSource> ctrl_c_source(runtime::asio::any_io_executor executor) {
  return std::make_unique<SignalSetSource>(std::move(executor));
}

runtime::Future<void> serve_until_stopped(runtime::RuntimePtr rt, ServingSession session,
                                          std::shared_ptr<InterruptSource> interrupts) {
  auto st = std::make_shared<LifecycleState>();
  std::vector<std::unique_ptr<runtime::SpawnHandle>> tasks;
  tasks.push_back(rt->spawn(runtime::task_names::kMain, record_outcome(st->serve, session.serve)));
  tasks.push_back(rt->spawn(runtime::task_names::kMain, interrupt_task(st, interrupts)));
  if (session.fatal_errors) {
    auto receiver =
        std::make_shared<runtime::OneShotReceiver<errors::Error>>(std::move(*session.fatal_errors));
    tasks.push_back(rt->spawn(runtime::task_names::kMain, fatal_task(st, receiver)));
  }

  // Serving.
  std::optional<runtime::Duration> cool_down;
  for (bool stopping = false; !stopping;) {
    std::vector<std::shared_ptr<AsyncEvent>> events{st->serve->done, st->fatal, st->interrupts[0]};
    co_await AsyncEvent::wait_any(std::move(events));
    for (size_t which : check_order<3>(*rt)) {
      if (which == 0 && st->serve->done->is_set()) {
        if (std::exception_ptr failure = st->serve->take()) {
          std::rethrow_exception(failure);
        }
        log::error(kLogTarget, "Serve future stopped unexpectedly!");
        std::fprintf(stderr, "Serve future stopped unexpectedly!\n");
        std::abort();
      }
      if (which == 1 && st->fatal->is_set()) {
        log::info(kLogTarget, "Received a fatal error. Shutting down immediately");
        cool_down = runtime::Duration::zero();
        session.broadcast.send();
        stopping = true;
        break;
      }
      if (which == 2 && st->interrupts[0]->is_set()) {
        log::info(kLogTarget, "Received Ctrl-C signal!");
        if (std::exception_ptr failure = st->take(st->interrupt_failures[0])) {
          std::rethrow_exception(failure);
        }
        session.broadcast.send();
        stopping = true;
        break;
      }
    }
  }

  // Draining.
  tasks.push_back(
      rt->spawn(runtime::task_names::kMain, drain_task(st, session.shutdown_application)));
  if (cool_down)
    tasks.push_back(rt->spawn(runtime::task_names::kMain, cool_down_task(rt, st, *cool_down)));
  bool drained = false;
  while (true) {
    std::vector<std::shared_ptr<AsyncEvent>> events{st->interrupts[1]};
    if (!drained) events.push_back(st->drain_done);
    if (cool_down) events.push_back(st->cool_down);
    co_await AsyncEvent::wait_any(std::move(events));
    for (size_t which : check_order<3>(*rt)) {
      if (which == 0 && !drained && st->drain_done->is_set()) {
        if (std::exception_ptr failure = st->take(st->drain_failure)) {
          std::rethrow_exception(failure);
        }
        log::info(kLogTarget, "Server successfully shut down.");
        if (!cool_down) co_return;
        drained = true;
      }
      if (which == 1 && cool_down && st->cool_down->is_set()) {
        log::info(kLogTarget, "Cool down expired. Shutting down");
        co_return;
      }
      if (which == 2 && st->interrupts[1]->is_set()) {
        if (std::exception_ptr failure = st->take(st->interrupt_failures[1])) {
          std::rethrow_exception(failure);
        }
        log::warn(kLogTarget, "Forcibly shutting down!");
        co_return;
      }
    }
  }
  // Leaving drops the handles, which stops whatever is still running (an abandoned drain).
}

namespace {

// The listeners run together: done once every one is done; the first failure ends the join at
// once, and the others are stopped when the join ends (their tasks are dropped).
runtime::Future<void> join_listeners(
    runtime::RuntimePtr rt, std::vector<std::function<runtime::Future<void>()>> listeners) {
  std::vector<std::shared_ptr<Outcome>> outcomes;
  std::vector<std::unique_ptr<runtime::SpawnHandle>> tasks;
  for (const auto& listener : listeners) {
    outcomes.push_back(std::make_shared<Outcome>());
    tasks.push_back(
        rt->spawn(runtime::task_names::kMain, record_outcome(outcomes.back(), listener)));
  }
  std::vector<bool> finished(listeners.size(), false);
  size_t remaining = listeners.size();
  while (remaining > 0) {
    std::vector<std::shared_ptr<AsyncEvent>> events;
    for (size_t i = 0; i < listeners.size(); ++i) {
      if (!finished[i]) events.push_back(outcomes[i]->done);
    }
    co_await AsyncEvent::wait_any(std::move(events));
    for (size_t i = 0; i < listeners.size(); ++i) {
      if (finished[i] || !outcomes[i]->done->is_set()) continue;
      finished[i] = true;
      --remaining;
      if (std::exception_ptr failure = outcomes[i]->take()) std::rethrow_exception(failure);
    }
  }
}

// The main port once its listener has bound it.
struct BoundPort {
  std::shared_ptr<AsyncEvent> bound = AsyncEvent::make();
  uint16_t port = 0;
};

// The site proxy, started once the main port is bound, so that it forwards to the port the main
// listener actually has (the configured one, or the system's choice for port 0).
runtime::Future<void> serve_site_proxy(runtime::RuntimePtr rt, LocalConfig config,
                                       ShutdownBroadcast broadcast,
                                       std::shared_ptr<BoundPort> main_bound) {
  co_await main_bound->bound->wait();
  config.port = main_bound->port;
  std::function<runtime::Future<void>()> serve = site_proxy_listener(rt, config, broadcast);
  co_await serve();
}

}  // namespace

runtime::Future<void> run_server_inner(runtime::RuntimePtr rt, LocalConfig config) {
  auto [fatal_sender, fatal_receiver] = runtime::oneshot<errors::Error>();
  runtime::ShutdownSignal fatal_signal(std::move(fatal_sender));
  ShutdownBroadcast broadcast;

  db_connection::DatabaseSetting setting{config.db, config.db_spec, config.name(),
                                         !config.do_not_require_ssl};
  runtime::ShutdownSignal persistence_signal = fatal_signal;
  common::persistence::PersistencePtr persistence =
      co_await db_connection::connect_persistence(std::move(setting), rt, persistence_signal);

  LocalConfig app_config = config;
  ShutdownBroadcast app_rx = broadcast;
  runtime::ShutdownSignal app_signal = fatal_signal;
  LocalAppState state =
      co_await make_app(rt, std::move(app_config), persistence, app_rx, app_signal);

  common::http::Router main_router = router(state);
  auto main_bound = std::make_shared<BoundPort>();
  std::vector<std::function<runtime::Future<void>()>> listeners;
  listeners.push_back(main_listener(rt, config, std::move(main_router), broadcast,
                                    [main_bound](boost::asio::ip::tcp::endpoint e) {
                                      main_bound->port = e.port();
                                      main_bound->bound->set();
                                    }));
  listeners.push_back([rt, config, broadcast, main_bound] {
    return serve_site_proxy(rt, config, broadcast, main_bound);
  });

  ServingSession session;
  session.serve = [rt, listeners] { return join_listeners(rt, listeners); };
  session.shutdown_application = [state] { return state.shutdown(); };
  session.broadcast = broadcast;
  session.fatal_errors.emplace(std::move(fatal_receiver));
  std::shared_ptr<InterruptSource> interrupts = ctrl_c_source(rt->executor());
  co_await serve_until_stopped(rt, std::move(session), std::move(interrupts));
}

runtime::Future<void> run_server(runtime::RuntimePtr rt, LocalConfig config) {
  std::optional<errors::Error> failure;
  try {
    co_await run_server_inner(rt, std::move(config));
  } catch (const errors::Error& e) {
    failure.emplace(e);
  }
  // The application and its isolate clients are gone: the isolate worker threads now end on
  // their own, and the process must not exit while one still holds an isolate.
  if (!co_await isolate::wait_for_worker_threads(rt, kIsolateWorkersEndLimit)) {
    log::warn(kLogTarget, "{} isolate worker threads still running at exit",
              isolate::live_worker_threads());
  }
  if (failure) {
    errors::report_error_sync(*failure);
    throw std::move(*failure);
  }
  log::info(kLogTarget, "Done");
}

std::string issue_admin_key(const AdminKeyArgs& args) {
  std::optional<errors::Error> failure;
  try {
    keybroker::Secret secret = keybroker::Secret::try_from(args.instance_secret);
    keybroker::KeyBroker broker(args.instance_name, secret);
    // The key of the instance's first member, not read-only.
    return broker.issue_admin_key(common::identity::MemberId{0}, std::chrono::system_clock::now());
  } catch (const errors::Error& e) {
    failure.emplace(e);
  }
  errors::report_error_sync(*failure);
  throw std::move(*failure);
}

namespace {

void serve_main(const LocalConfig& config) {
  // The function runtime's clock and dates are UTC; the zone can only be switched while this is
  // the process's only thread.
  common::types::ensure_utc();
  std::unique_ptr<cmd_util::logging::TraceFileGuard> logging = cmd_util::logging::config_service();
  log::info(kLogTarget, "Starting a Quorva backend");
  if (beacon_will_run(config)) {
    log::info(kLogTarget,
              "The self-host Quorva backend will periodically communicate with a remote beacon "
              "server. This is to help Quorva understand and improve the product. You can "
              "disable this telemetry by setting the --disable-beacon flag or the DISABLE_BEACON "
              "environment variable.");
  }
  sentry::ClientOptions options;
  options.release = fmt::format("local-backend@{}", metrics::SERVER_VERSION_STR());
  std::shared_ptr<sentry::Hub> hub = errors::init_sentry(std::move(options));
  const std::shared_ptr<const sentry::Client>& client = hub->client();
  if (client && client->is_enabled()) {
    const std::optional<sentry::Dsn>& dsn = client->options().dsn;
    log::info(kLogTarget, "Sentry is enabled. Errors will be reported to project with ID {}",
              dsn ? dsn->project_id() : std::string("unknown"));
    if (config.sentry_identifier) hub->scope().set_user_id(*config.sentry_identifier);
  } else {
    log::info(kLogTarget, "Sentry is not enabled.");
  }

  std::shared_ptr<runtime::Executor> executor;
  try {
    executor = runtime::init_executor();
  } catch (errors::Error& e) {
    errors::report_error_sync(e);
    throw;
  }
  std::optional<errors::Error> failure;
  {
    std::shared_ptr<runtime::ProdRuntime> rt = runtime::ProdRuntime::make(executor);
    try {
      rt->block_on(runtime::task_names::kMain, run_server(rt, config));
    } catch (const errors::Error& e) {
      failure.emplace(e);
    }
  }
  // Every task still running is cancelled with the executor; what the error tracker has queued
  // is sent before the logging goes.
  executor->shutdown();
  executor.reset();
  if (client) client->flush(std::chrono::seconds(2));
  sentry::bind_main_hub(nullptr);
  logging.reset();
  if (failure) throw std::move(*failure);
}

}  // namespace

int backend_main(int argc, char** argv) {
  LocalConfig config = LocalConfig::parse(argc, argv);
  return errors::run_main([&] {
    if (config.subcommand) {
      std::unique_ptr<cmd_util::logging::TraceFileGuard> logging = cmd_util::logging::config_tool();
      const auto& keygen = std::get<KeygenCommand>(config.subcommand->command);
      const auto& args = std::get<AdminKeyArgs>(keygen.command);
      std::string key = issue_admin_key(args);
      std::cout << key << "\n" << std::flush;
      return;
    }
    serve_main(config);
  });
}

}  // namespace quorva::local_backend

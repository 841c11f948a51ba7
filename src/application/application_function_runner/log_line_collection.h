#pragma once
// Running a function while collecting the console lines it writes.
//
// While an action executes, each console line arrives on a channel whose only sender the
// execution owns. `run_function_and_collect_log_lines` runs the execution and the draining of
// that channel side by side on the caller's executor: each line is handed (as a copy) to the
// progress report the moment it arrives, and once the execution has finished and the channel is
// closed and empty, the execution's result comes back with every line in arrival order.
//
// An error the caller wants handed back together with the lines belongs in `R`. An exception
// thrown by the execution is rethrown once the gathering is over (lines already reported stay
// reported).
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <exception>
#include <utility>

#include "application/application_function_runner/function_execution_log.h"
#include "common/runtime/bounded_channel.h"
#include "common/runtime/runtime.h"
#include "events/log_lines.h"

namespace quorva::application::application_function_runner {

using events::log_lines::LogLine;
using events::log_lines::LogLines;
using LogLineReceiver = runtime::BoundedReceiver<LogLine>;

namespace detail {

template <typename Report>
runtime::Future<LogLines> gather_log_lines(LogLineReceiver receiver, Report report) {
  LogLines lines;
  while (auto line = co_await receiver.recv()) {
    report(LogLine(*line));
    lines.push(std::move(*line));
  }
  co_return lines;
}

}  // namespace detail

template <typename R, typename Report>
runtime::Future<std::pair<R, LogLines>> run_function_and_collect_log_lines(
    runtime::Future<R> execution, LogLineReceiver receiver, Report report) {
  namespace asio = boost::asio;
  auto ex = co_await asio::this_coro::executor;
  auto [order, run_error, run_result, gather_error, lines] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(ex, runtime::detail::boxed(std::move(execution)), asio::deferred),
          asio::co_spawn(ex, detail::gather_log_lines(std::move(receiver), std::move(report)),
                         asio::deferred))
          .async_wait(asio::experimental::wait_for_all(), asio::deferred);
  (void)order;
  if (run_error) std::rethrow_exception(run_error);
  if (gather_error) std::rethrow_exception(gather_error);
  co_return std::pair<R, LogLines>(std::move(*run_result.value), std::move(lines));
}

// The progress report of an action run: each line goes to the function log as progress of the
// running action, one line per report.
struct ActionProgressReport {
  FunctionExecutionLog function_log;
  CanonicalizedComponentFunctionPath path;
  runtime::UnixTimestamp start_time;
  ExecutionContext context;
  ModuleEnvironment env = ModuleEnvironment::Isolate;

  void operator()(LogLine line) const {
    LogLines one;
    one.push(std::move(line));
    function_log.log_action_progress(path, start_time, context, std::move(one), env);
  }
};

}  // namespace quorva::application::application_function_runner

// g++ 12 misreads the coroutine frames of asio awaitables as mismatched allocations.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "application/action_tasks.h"

#include <optional>
#include <utility>

#include "common/errors/report.h"

namespace quorva::application {

runtime::Future<void> ActionTask::run() {
  std::optional<ActionTaskOutcome> outcome;
  try {
    outcome.emplace(co_await runner->run_action(std::move(request), std::move(path),
                                                std::move(args), std::move(identity),
                                                std::move(caller)));
  } catch (const errors::Error& e) {
    outcome.emplace(e);
  }
  // Nobody waits any more: the outcome goes unheard, as the caller chose.
  (void)sender.send(std::move(*outcome));
}

runtime::Future<void> HttpActionTask::run() {
  std::optional<HttpActionTaskOutcome> outcome;
  try {
    outcome.emplace(co_await runner->run_http_action(std::move(request), std::move(http_request),
                                                     std::move(response_streamer),
                                                     std::move(identity), std::move(caller)));
  } catch (const errors::Error& e) {
    outcome.emplace(e);
  }
  std::optional<HttpActionTaskOutcome> undelivered = sender.send(std::move(*outcome));
  if (!undelivered.has_value()) co_return;
  if (auto* error = std::get_if<errors::Error>(&*undelivered)) {
    // The client went away before the failure could reach it: this is the only trace left.
    (void)co_await errors::report_error(*error);
  }
}

}  // namespace quorva::application

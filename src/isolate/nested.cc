#include "isolate/nested.h"

// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>

#include "errors/error_chain.h"

namespace quorva::isolate {

using runtime::Future;

Future<UdfRunOutcome> RunUdf::execute_nested_udf(std::string client_id, UdfRequest request,
                                                 Payload environment_data) {
  ExecutionHandle handle = isolate_.handle();
  uint64_t context_id = handle.push_context(/*nested=*/true);
  std::optional<RegainedTimeout> regained;
  std::optional<errors::Error> failed;
  try {
    regained.emplace(co_await caller_timeout_.regain(caller_pause_));
  } catch (...) {
    failed.emplace(errors::current_exception_as_error());
  }
  if (failed) {
    // The nested run never started, so nothing else pops its context.
    try {
      (void)handle.pop_context(context_id);
    } catch (...) {
    }
    throw *failed;
  }
  // Dropping `regained` (also when the run fails) suspends the permit and pauses the caller again.
  // (The context is a named local: g++ 12 destroys a braced temporary inside a co_await twice.)
  NestedRunContext ctx{rt_, isolate_, cache_, context_id, caller_timeout_,
                       make_client_id(std::move(client_id))};
  co_return co_await environments_->run_nested(std::move(ctx), std::move(request),
                                               std::move(environment_data));
}

Future<UdfRunOutcome> execute_nested_udf(UdfCallback& callback, std::string client_id,
                                         UdfRequest request, Payload environment_data) {
  if (auto* client = std::get_if<IsolateClient>(&callback)) {
    return client->execute_nested_udf(std::move(client_id), std::move(request),
                                      std::move(environment_data));
  }
  return std::get<RunUdf>(callback).execute_nested_udf(std::move(client_id), std::move(request),
                                                       std::move(environment_data));
}

errors::Error nested_return_value_invalid(
    const common::components::CanonicalizedComponentFunctionPath& path, errors::Error error) {
  std::string shown = path.debug_str();
  return errors::wrap_error_message(std::move(error), [&](std::string msg) {
    return fmt::format("Subquery {} return value invalid: {}", shown, msg);
  });
}

}  // namespace quorva::isolate

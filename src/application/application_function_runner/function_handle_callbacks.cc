// Function handles for a running action: from a function to its handle and back, each in a
// read-only transaction of its own that is never committed.
// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <utility>

#include "application/application_function_runner/application_function_runner.h"
#include "database/usage_stats.h"
#include "model/components/handles/function_handles.h"

namespace quorva::application::application_function_runner {

runtime::Future<CanonicalizedComponentFunctionPath>
ApplicationFunctionRunner::lookup_function_handle_body(Identity identity,
                                                       common::components::FunctionHandle handle) {
  database::Transaction tx =
      co_await database_.begin_with_usage(std::move(identity), database::UsageStatsTracker::make());
  co_return co_await model::components::FunctionHandlesModel(tx).lookup(std::move(handle));
}

runtime::Future<common::components::FunctionHandle>
ApplicationFunctionRunner::create_function_handle_body(Identity identity,
                                                       CanonicalizedComponentFunctionPath path) {
  database::Transaction tx =
      co_await database_.begin_with_usage(std::move(identity), database::UsageStatsTracker::make());
  co_return co_await model::components::FunctionHandlesModel(tx).get_with_component_path(
      std::move(path));
}

}  // namespace quorva::application::application_function_runner

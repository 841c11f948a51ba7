// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <utility>

#include "application/application.h"
#include "application/snapshot_import/in_progress.h"
#include "keybroker/operations.h"

namespace quorva::application {

runtime::Future<uint64_t> Application::clear_tables(
    Identity identity,
    std::vector<std::pair<common::components::ComponentPath, value::TableName>> tables,
    RequestMetadata request_metadata, std::shared_ptr<database::FunctionUsageTracker> usage) const {
  keybroker::require_operation(identity, keybroker::DeploymentOp::ImportBackups);
  model::snapshot_imports::ImportRequestor requestor;
  requestor.v = model::snapshot_imports::ImportRequestor::StreamingImport{};
  co_return co_await snapshot_import::clear_tables(database_, std::move(identity),
                                                   std::move(tables), std::move(requestor),
                                                   std::move(request_metadata), std::move(usage));
}

}  // namespace quorva::application

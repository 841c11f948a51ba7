#pragma once
// How a running action reaches back into the server: calling queries, mutations and other actions,
// file storage, scheduling, vector search and function handles. The function-dispatch layer
// implements it; the function runner holds it weakly (an action that runs after the dispatch
// layer has gone cannot call back) and the action environment calls it from the action's task
// executor, concurrently for one action and across actions, so implementations must be safe to
// call from many tasks at once.
//
// Every operation takes the identity of the action's caller first (for access checks and usage
// accounting) and may fail with an internal error, which fails the system call that caused it.
// For `execute_query`, `execute_mutation` and `execute_action`, a developer error of the called
// function is not a failure: it comes back as the `JsError` result and is thrown into the
// action's JavaScript. Function handles given by the action are turned into paths with
// `lookup_function_handle` before the calls and `schedule_job`.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json/json.h"
#include "common/bootstrap_model/components/handles/function_handle.h"
#include "common/component_refs/function_paths.h"
#include "common/components/component_id.h"
#include "common/components/component_path.h"
#include "common/execution_context/execution_context.h"
#include "common/identity/identity.h"
#include "common/runtime/runtime.h"
#include "database/usage_stats.h"
#include "model/file_storage/types.h"
#include "sync_types/serialized_args.h"
#include "udf/action_outcome.h"
#include "value/id_v6.h"
#include "vector/query.h"

namespace quorva::udf {

// The returned value of a called function as packed JSON text, or its developer error.
using FunctionResult = ActionResult;

// A stored file's entry together with the path of the component that owns it.
struct ComponentFileEntry {
  common::components::ComponentPath component_path;
  model::file_storage::types::FileStorageEntry entry;
};

struct VectorSearchResponse {
  std::vector<vector::PublicVectorSearchQueryResult> results;
  // What the search used, to be added to the calling action's usage.
  database::FunctionUsageStats usage;
};

class ActionCallbacks {
 public:
  virtual ~ActionCallbacks() = default;

  virtual runtime::Future<FunctionResult> execute_query(
      common::identity::Identity identity, common::components::PublicFunctionPath path,
      sync_types::SerializedArgs args, common::execution_context::ExecutionContext context) = 0;
  virtual runtime::Future<FunctionResult> execute_mutation(
      common::identity::Identity identity, common::components::PublicFunctionPath path,
      sync_types::SerializedArgs args, common::execution_context::ExecutionContext context) = 0;
  virtual runtime::Future<FunctionResult> execute_action(
      common::identity::Identity identity, common::components::PublicFunctionPath path,
      sync_types::SerializedArgs args, common::execution_context::ExecutionContext context) = 0;

  // The file's download URL; none when the component has no such file.
  virtual runtime::Future<std::optional<std::string>> storage_get_url(
      common::identity::Identity identity, common::components::ComponentId component,
      model::file_storage::types::FileStorageId storage_id) = 0;
  virtual runtime::Future<void> storage_delete(
      common::identity::Identity identity, common::components::ComponentId component,
      model::file_storage::types::FileStorageId storage_id) = 0;
  virtual runtime::Future<std::optional<ComponentFileEntry>> storage_get_file_entry(
      common::identity::Identity identity, common::components::ComponentId component,
      model::file_storage::types::FileStorageId storage_id) = 0;
  // Records a file whose bytes are already in the file store; gives the new entry's id.
  virtual runtime::Future<value::DeveloperDocumentId> storage_store_file_entry(
      common::identity::Identity identity, common::components::ComponentId component,
      model::file_storage::types::FileStorageEntry entry) = 0;

  // Checks the arguments against the target and the scheduling limits, schedules the job and
  // gives its id; a warning for large arguments goes to the calling action's log.
  virtual runtime::Future<value::DeveloperDocumentId> schedule_job(
      common::identity::Identity identity, common::components::ComponentId scheduling_component,
      common::components::CanonicalizedComponentFunctionPath path, sync_types::SerializedArgs args,
      runtime::UnixTimestamp scheduled_ts, common::execution_context::ExecutionContext context) = 0;
  virtual runtime::Future<void> cancel_job(common::identity::Identity identity,
                                           value::DeveloperDocumentId job_id) = 0;

  // The request is passed on unparsed; its form is the vector index's.
  virtual runtime::Future<VectorSearchResponse> vector_search(common::identity::Identity identity,
                                                              json::Value request) = 0;

  virtual runtime::Future<common::components::CanonicalizedComponentFunctionPath>
  lookup_function_handle(common::identity::Identity identity,
                         common::components::FunctionHandle handle) = 0;
  virtual runtime::Future<common::components::FunctionHandle> create_function_handle(
      common::identity::Identity identity,
      common::components::CanonicalizedComponentFunctionPath path) = 0;
};

}  // namespace quorva::udf

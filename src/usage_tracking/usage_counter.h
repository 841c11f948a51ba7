#pragma once
// The usage counter of a deployment: it turns finished calls and file storage calls made outside
// functions into usage events and hands them to the deployment's usage event logger.
//
// A call's batch starts with its `FunctionCall` event, followed by one event per counted
// component, table, index, destination and kind of traffic, each group in the key order of its
// map (component path, then text):
//   storage calls, storage ingress, storage egress, database ingress (first, then second
//   accounting), database egress (first, then second, each carrying the table's rows read),
//   virtual table ingress and egress, the read-limit insight, vector ingress, vector egress,
//   vector index ingress, text ingress, text queries, vector queries, network egress, and audit
//   log egress (only when it is not 0).
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/components/component_path.h"
#include "common/functions/udf_identifier.h"
#include "database/usage.h"
#include "database/usage_stats.h"
#include "events/call_type.h"
#include "events/storage_usage.h"
#include "events/usage.h"

namespace quorva::usage_tracking {

// The traffic of one storage call made outside a function: one `StorageBandwidth` event per
// report, under the id of the call's `StorageCall` event.
class IndependentStorageCallTracker final : public events::usage::StorageCallTracker {
 public:
  IndependentStorageCallTracker(std::shared_ptr<events::usage::UsageEventLogger> logger,
                                std::string id)
      : logger_(std::move(logger)), id_(std::move(id)) {}
  runtime::Future<void> track_storage_ingress(common::components::ComponentPath component,
                                              std::string tag, uint64_t bytes) override;
  runtime::Future<void> track_storage_egress(common::components::ComponentPath component,
                                             std::string tag, uint64_t bytes) override;

 private:
  runtime::Future<void> record_bandwidth(common::components::ComponentPath component,
                                         std::string tag, uint64_t ingress, uint64_t egress);

  std::shared_ptr<events::usage::UsageEventLogger> logger_;
  std::string id_;
};

// The earlier name of the tracker above.
using StorageCallTracker = IndependentStorageCallTracker;

class UsageCounter final : public database::UsageCounter,
                           public events::usage::StorageUsageTracker {
 public:
  // `runtime` makes the ids of storage calls; without one a storage call's events are keyed by
  // the stored file's id.
  explicit UsageCounter(std::shared_ptr<events::usage::UsageEventLogger> logger,
                        runtime::RuntimePtr runtime = nullptr)
      : logger_(std::move(logger)), runtime_(std::move(runtime)) {}

  using database::UsageCounter::track_call;
  runtime::Future<void> track_call(common::functions::UdfIdentifier udf_id,
                                   common::execution_context::ExecutionId execution_id,
                                   common::execution_context::RequestId request_id,
                                   events::usage::CallType call_type, bool success,
                                   database::FunctionUsageStats stats) override;

  // Appends the traffic events of one call (everything after its `FunctionCall`) to `events`;
  // records nothing itself.
  static void _track_function_usage(const common::functions::UdfIdentifier& udf_id,
                                    database::FunctionUsageStats stats,
                                    const common::execution_context::ExecutionId& execution_id,
                                    const common::execution_context::RequestId& request_id,
                                    bool success, std::vector<events::usage::UsageEvent>& events);

  // The `FunctionCall` event of one call.
  static events::usage::FunctionCall function_call_event(
      const common::functions::UdfIdentifier& udf_id,
      const common::execution_context::ExecutionId& execution_id,
      const common::execution_context::RequestId& request_id,
      const events::usage::CallType& call_type, bool success);

  // One `StorageCall` event; the answer reports the call's bytes.
  runtime::Future<std::shared_ptr<events::usage::StorageCallTracker>> track_storage_call(
      common::components::ComponentPath component, std::string storage_api,
      common::types::StorageUuid storage_id, std::optional<std::string> content_type,
      value::Sha256Digest sha256) override;

  const std::shared_ptr<events::usage::UsageEventLogger>& logger() const { return logger_; }

 private:
  std::shared_ptr<events::usage::UsageEventLogger> logger_;
  runtime::RuntimePtr runtime_;
};

}  // namespace quorva::usage_tracking

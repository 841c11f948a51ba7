#pragma once
// The usage recorder of a deployment: it turns function calls and storage calls into usage
// events and hands them to the deployment's usage event logger.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/components/component_path.h"
#include "database/usage.h"
#include "events/storage_usage.h"
#include "events/usage.h"

namespace quorva::usage_tracking {

// The traffic of one storage call, recorded as it flows.
class StorageCallTracker final : public events::usage::StorageCallTracker {
 public:
  StorageCallTracker(std::shared_ptr<events::usage::UsageEventLogger> logger,
                     std::string storage_id)
      : logger_(std::move(logger)), storage_id_(std::move(storage_id)) {}
  runtime::Future<void> track_storage_ingress(common::components::ComponentPath component,
                                              std::string tag, uint64_t bytes) override;
  runtime::Future<void> track_storage_egress(common::components::ComponentPath component,
                                             std::string tag, uint64_t bytes) override;

 private:
  // One `StorageBandwidth` event.
  runtime::Future<void> record_bandwidth(common::components::ComponentPath component,
                                         std::string tag, uint64_t ingress, uint64_t egress);

  std::shared_ptr<events::usage::UsageEventLogger> logger_;
  std::string storage_id_;
};

class UsageCounter final : public database::UsageCounter,
                           public events::usage::StorageUsageTracker {
 public:
  explicit UsageCounter(std::shared_ptr<events::usage::UsageEventLogger> logger)
      : logger_(std::move(logger)) {}

  // One `FunctionCall` event per call.
  runtime::Future<void> track_call(database::CallUsage call) override;
  // One `StorageCall` event; the answer tracks the call's traffic.
  runtime::Future<std::shared_ptr<events::usage::StorageCallTracker>> track_storage_call(
      common::components::ComponentPath component, std::string storage_api,
      common::types::StorageUuid storage_id, std::optional<std::string> content_type,
      value::Sha256Digest sha256) override;

  const std::shared_ptr<events::usage::UsageEventLogger>& logger() const { return logger_; }

 private:
  std::shared_ptr<events::usage::UsageEventLogger> logger_;
};

}  // namespace quorva::usage_tracking

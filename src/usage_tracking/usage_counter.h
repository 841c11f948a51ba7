#pragma once
// The usage recorder of a deployment: it turns function calls and storage calls into usage
// events and hands them to the deployment's usage event logger.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/components/component_path.h"
#include "database/usage.h"
#include "events/usage.h"

namespace quorva::usage_tracking {

// The traffic of one storage call, recorded as it flows.
class StorageCallTracker {
 public:
  StorageCallTracker(std::shared_ptr<events::usage::UsageEventLogger> logger,
                     std::string storage_id)
      : logger_(std::move(logger)), storage_id_(std::move(storage_id)) {}
  runtime::Future<void> track_storage_ingress(common::components::ComponentPath component,
                                              std::string tag, uint64_t bytes) const;
  runtime::Future<void> track_storage_egress(common::components::ComponentPath component,
                                             std::string tag, uint64_t bytes) const;

 private:
  std::shared_ptr<events::usage::UsageEventLogger> logger_;
  std::string storage_id_;
};

class UsageCounter final : public database::UsageCounter {
 public:
  explicit UsageCounter(std::shared_ptr<events::usage::UsageEventLogger> logger)
      : logger_(std::move(logger)) {}

  // One `FunctionCall` event per call.
  runtime::Future<void> track_call(database::CallUsage call) override;
  // One `StorageCall` event; the answer tracks the call's traffic.
  runtime::Future<StorageCallTracker> track_storage_call(
      common::components::ComponentPath component, std::string storage_api, std::string storage_id,
      std::optional<std::string> content_type, std::string sha256) const;

  const std::shared_ptr<events::usage::UsageEventLogger>& logger() const { return logger_; }

 private:
  std::shared_ptr<events::usage::UsageEventLogger> logger_;
};

}  // namespace quorva::usage_tracking

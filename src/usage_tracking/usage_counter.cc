#include "usage_tracking/usage_counter.h"

#include <utility>
#include <vector>

namespace quorva::usage_tracking {

using events::usage::UsageEvent;

runtime::Future<void> UsageCounter::track_call(database::CallUsage call) {
  events::usage::FunctionCall event{
      .udf_id = std::move(call.function),
      .execution_id = call.execution_id.to_string(),
      .request_id = call.request_id.to_string(),
      .call_type = std::move(call.call_type),
      .success = call.success,
  };
  for (const database::TableUsage& table : call.tables) {
    event.database_egress_bytes += table.egress_bytes;
    event.database_ingress_bytes += table.ingress_bytes;
  }
  std::vector<UsageEvent> events;
  events.emplace_back(std::move(event));
  co_await logger_->record_async(std::move(events));
}

runtime::Future<std::shared_ptr<events::usage::StorageCallTracker>>
UsageCounter::track_storage_call(common::components::ComponentPath component,
                                 std::string storage_api, common::types::StorageUuid storage_id,
                                 std::optional<std::string> content_type,
                                 value::Sha256Digest sha256) {
  std::string id = storage_id.to_string();
  std::vector<UsageEvent> events;
  events.emplace_back(events::usage::StorageCall{
      .component_path = component.to_string(),
      .storage_api = std::move(storage_api),
      .storage_id = id,
      .content_type = std::move(content_type),
      .sha256 = sha256.as_hex(),
  });
  co_await logger_->record_async(std::move(events));
  co_return std::make_shared<StorageCallTracker>(logger_, std::move(id));
}

runtime::Future<void> StorageCallTracker::record_bandwidth(
    common::components::ComponentPath component, std::string tag, uint64_t ingress,
    uint64_t egress) {
  std::vector<UsageEvent> events;
  events.emplace_back(events::usage::StorageBandwidth{
      .component_path = component.to_string(),
      .storage_id = storage_id_,
      .tag = std::move(tag),
      .ingress = ingress,
      .egress = egress,
  });
  co_await logger_->record_async(std::move(events));
}

runtime::Future<void> StorageCallTracker::track_storage_ingress(
    common::components::ComponentPath component, std::string tag, uint64_t bytes) {
  co_await record_bandwidth(std::move(component), std::move(tag), bytes, 0);
}

runtime::Future<void> StorageCallTracker::track_storage_egress(
    common::components::ComponentPath component, std::string tag, uint64_t bytes) {
  co_await record_bandwidth(std::move(component), std::move(tag), 0, bytes);
}

}  // namespace quorva::usage_tracking

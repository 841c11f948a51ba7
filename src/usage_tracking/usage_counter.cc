#include "usage_tracking/usage_counter.h"

// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <utility>

#include "base/log/log.h"
#include "common/knobs/knobs.h"

namespace quorva::usage_tracking {

using common::components::ComponentPath;
using database::FunctionUsageStats;
using events::usage::UsageEvent;

namespace {

constexpr std::string_view kTarget = "usage_tracking";

std::optional<std::string> path_text(const ComponentPath& path) { return path.serialize(); }

// The table part of an index key written "table.descriptor".
std::string table_of_index(const std::string& index) {
  const size_t dot = index.find('.');
  return dot == std::string::npos ? index : index.substr(0, dot);
}

uint64_t lookup(const FunctionUsageStats::PerKey& map, const FunctionUsageStats::Key& key) {
  auto it = map.find(key);
  return it == map.end() ? 0 : it->second;
}

uint64_t sum(const FunctionUsageStats::PerKey& map) {
  uint64_t total = 0;
  for (const auto& [key, n] : map) total += n;
  return total;
}

}  // namespace

events::usage::FunctionCall UsageCounter::function_call_event(
    const common::functions::UdfIdentifier& udf_id,
    const common::execution_context::ExecutionId& execution_id,
    const common::execution_context::RequestId& request_id,
    const events::usage::CallType& call_type, bool success) {
  auto [component, udf_path] = udf_id.into_component_and_udf_path();
  std::string kind;
  bool is_user_call = false;
  if (const auto* f =
          std::get_if<common::components::CanonicalizedComponentFunctionPath>(&udf_id.variant())) {
    kind = "function";
    is_user_call = !f->udf_path.module().is_system();
  } else if (std::holds_alternative<common::functions::HttpActionRoute>(udf_id.variant())) {
    kind = "http";
    is_user_call = true;
  } else {
    kind = "_system_job";
  }
  const errors::OccInfo* occ = call_type.occ_info();
  return events::usage::FunctionCall{
      .id = execution_id.to_string(),
      .request_id = request_id.to_string(),
      .status = success ? "success" : "failure",
      .udf_id = std::move(udf_path),
      .udf_kind = std::move(kind),
      .call_type = std::string(call_type.text()),
      .environment = std::string(call_type.environment()),
      .component_path = std::move(component),
      .memory_used_mb = call_type.memory_used_mb(),
      .duration_millis = call_type.duration_millis(),
      .user_execution_time_millis = call_type.user_execution_time_millis(),
      .is_user_call = is_user_call,
      .response_sha256 = call_type.response_sha256(),
      .is_occ = occ != nullptr,
      .occ_table_name = occ ? occ->table_name : std::nullopt,
      .occ_document_id = occ ? occ->document_id : std::nullopt,
      .occ_write_source = occ ? occ->write_source : std::nullopt,
      .occ_retry_count = occ ? occ->retry_count : std::nullopt,
  };
}

runtime::Future<void> UsageCounter::track_call(
    common::functions::UdfIdentifier udf_id, common::execution_context::ExecutionId execution_id,
    common::execution_context::RequestId request_id, events::usage::CallType call_type,
    bool success, FunctionUsageStats stats) {
  std::vector<UsageEvent> events;
  events.emplace_back(function_call_event(udf_id, execution_id, request_id, call_type, success));
  _track_function_usage(udf_id, std::move(stats), execution_id, request_id, success, events);
  co_await logger_->record_async(std::move(events));
}

void UsageCounter::_track_function_usage(const common::functions::UdfIdentifier& udf_id,
                                         FunctionUsageStats stats,
                                         const common::execution_context::ExecutionId& execution_id,
                                         const common::execution_context::RequestId& request_id,
                                         bool success, std::vector<UsageEvent>& events) {
  const std::string id = execution_id.to_string();
  const std::string request = request_id.to_string();
  auto [function_component, udf_path] = udf_id.into_component_and_udf_path();

  for (auto& [key, count] : stats.storage_calls) {
    events.emplace_back(events::usage::FunctionStorageCalls{
        .id = id, .udf_id = udf_path, .call = key.second, .component_path = path_text(key.first),
        .count = count});
  }
  for (auto& [component, bytes] : stats.storage_ingress) {
    events.emplace_back(events::usage::FunctionStorageBandwidth{
        .id = id, .udf_id = udf_path, .component_path = path_text(component), .ingress = bytes,
        .egress = 0});
  }
  for (auto& [component, bytes] : stats.storage_egress) {
    events.emplace_back(events::usage::FunctionStorageBandwidth{
        .id = id, .udf_id = udf_path, .component_path = path_text(component), .ingress = 0,
        .egress = bytes});
  }

  auto database_event = [&](const FunctionUsageStats::Key& key) {
    return events::usage::DatabaseBandwidth{.id = id,
                                            .request_id = request,
                                            .udf_id = udf_path,
                                            .table_name = key.second,
                                            .component_path = path_text(key.first)};
  };
  for (auto& [key, bytes] : stats.database_ingress) {
    auto e = database_event(key);
    e.ingress = bytes;
    events.emplace_back(std::move(e));
  }
  for (auto& [key, bytes] : stats.database_ingress_v2) {
    auto e = database_event(key);
    e.ingress_v2 = bytes;
    events.emplace_back(std::move(e));
  }
  for (auto& [key, bytes] : stats.database_egress) {
    auto e = database_event(key);
    e.egress = bytes;
    e.egress_rows = lookup(stats.database_egress_rows, key);
    events.emplace_back(std::move(e));
  }
  for (auto& [key, bytes] : stats.database_egress_v2) {
    auto e = database_event(key);
    e.egress_v2 = bytes;
    e.egress_rows = lookup(stats.database_egress_rows, key);
    events.emplace_back(std::move(e));
  }
  for (auto& [key, bytes] : stats.virtual_table_ingress) {
    auto e = database_event(key);
    e.virtual_table_ingress = bytes;
    events.emplace_back(std::move(e));
  }
  for (auto& [key, bytes] : stats.virtual_table_egress) {
    auto e = database_event(key);
    e.virtual_table_egress = bytes;
    events.emplace_back(std::move(e));
  }

  // The read-limit insight: calls that came close to a transaction's read limits.
  {
    const uint64_t rows = sum(stats.database_egress_rows);
    const uint64_t bytes = sum(stats.database_egress);
    const double ratio = *common::knobs::FUNCTION_LIMIT_WARNING_RATIO;
    const auto row_threshold = static_cast<uint64_t>(
        ratio * static_cast<double>(*common::knobs::TRANSACTION_MAX_READ_SIZE_ROWS));
    const auto byte_threshold = static_cast<uint64_t>(
        ratio * static_cast<double>(*common::knobs::TRANSACTION_MAX_READ_SIZE_BYTES));
    if (rows >= row_threshold || bytes >= byte_threshold) {
      if (stats.database_egress_rows.empty()) {
        log::error(kTarget, "Failed to find component path despite thresholds being exceeded");
      } else {
        events::usage::InsightReadLimit insight{
            .id = id,
            .request_id = request,
            .udf_id = udf_path,
            .component_path = path_text(stats.database_egress_rows.begin()->first.first),
            .calls = {},
            .success = success};
        for (const auto& [key, documents] : stats.database_egress_rows) {
          insight.calls.push_back(events::usage::InsightReadLimitCall{
              .table_name = key.second,
              .bytes_read = lookup(stats.database_egress, key),
              .documents_read = documents});
        }
        events.emplace_back(std::move(insight));
      }
    }
  }

  auto vector_event = [&](const FunctionUsageStats::Key& key) {
    return events::usage::VectorBandwidth{.id = id,
                                          .udf_id = udf_path,
                                          .table_name = key.second,
                                          .component_path = path_text(key.first)};
  };
  for (auto& [key, bytes] : stats.vector_ingress) {
    auto e = vector_event(key);
    e.ingress = bytes;
    events.emplace_back(std::move(e));
  }
  for (auto& [key, bytes] : stats.vector_egress) {
    auto e = vector_event(key);
    e.egress = bytes;
    events.emplace_back(std::move(e));
  }
  for (auto& [key, bytes] : stats.vector_index_ingress) {
    auto e = vector_event(key);
    e.index_ingress = bytes;
    events.emplace_back(std::move(e));
  }
  for (auto& [key, bytes] : stats.text_ingress) {
    events.emplace_back(events::usage::TextBandwidth{.id = id,
                                                     .udf_id = udf_path,
                                                     .table_name = key.second,
                                                     .component_path = path_text(key.first),
                                                     .ingress = bytes});
  }
  for (auto& [key, q] : stats.text_index_queries) {
    events.emplace_back(events::usage::TextQuery{.id = id,
                                                 .udf_id = udf_path,
                                                 .table_name = table_of_index(key.second),
                                                 .index_name = key.second,
                                                 .component_path = path_text(key.first),
                                                 .num_searches = q.num_searches,
                                                 .bytes_searched = q.bytes_searched});
  }
  for (auto& [key, q] : stats.vector_index_queries) {
    events.emplace_back(events::usage::VectorQuery{.id = id,
                                                   .udf_id = udf_path,
                                                   .table_name = table_of_index(key.second),
                                                   .index_name = key.second,
                                                   .component_path = path_text(key.first),
                                                   .num_searches = q.num_searches,
                                                   .bytes_searched = q.bytes_searched,
                                                   .dimensions = q.dimensions});
  }
  for (auto& [url, bytes] : stats.fetch_egress) {
    events.emplace_back(events::usage::NetworkBandwidth{.id = id,
                                                        .request_id = request,
                                                        .udf_id = udf_path,
                                                        .url = url,
                                                        .component_path = function_component,
                                                        .egress = bytes});
  }
  if (stats.audit_log_egress != 0) {
    events.emplace_back(events::usage::AuditLogBandwidth{.id = id,
                                                         .udf_id = udf_path,
                                                         .component_path = function_component,
                                                         .egress = stats.audit_log_egress});
  }
}

runtime::Future<std::shared_ptr<events::usage::StorageCallTracker>>
UsageCounter::track_storage_call(ComponentPath component, std::string storage_api,
                                 common::types::StorageUuid storage_id,
                                 std::optional<std::string> content_type,
                                 value::Sha256Digest sha256) {
  std::string id = runtime_ ? common::execution_context::ExecutionId::new_id(*runtime_).to_string()
                            : storage_id.to_string();
  database::log_storage_call();
  std::vector<UsageEvent> events;
  events.emplace_back(events::usage::StorageCall{
      .id = id,
      .storage_id = storage_id.to_string(),
      .call = std::move(storage_api),
      .sha256 = sha256.as_hex(),
      .component_path = component.serialize(),
      .content_type = std::move(content_type),
  });
  co_await logger_->record_async(std::move(events));
  co_return std::make_shared<IndependentStorageCallTracker>(logger_, std::move(id));
}

runtime::Future<void> IndependentStorageCallTracker::record_bandwidth(ComponentPath component,
                                                                      std::string tag,
                                                                      uint64_t ingress,
                                                                      uint64_t egress) {
  std::vector<UsageEvent> events;
  events.emplace_back(events::usage::StorageBandwidth{
      .id = id_,
      .tag = std::move(tag),
      .component_path = component.serialize(),
      .ingress = ingress,
      .egress = egress,
  });
  co_await logger_->record_async(std::move(events));
}

runtime::Future<void> IndependentStorageCallTracker::track_storage_ingress(
    ComponentPath component, std::string tag, uint64_t bytes) {
  database::log_storage_ingress_size(bytes);
  co_await record_bandwidth(std::move(component), std::move(tag), bytes, 0);
}

runtime::Future<void> IndependentStorageCallTracker::track_storage_egress(
    ComponentPath component, std::string tag, uint64_t bytes) {
  database::log_storage_egress_size(bytes);
  co_await record_bandwidth(std::move(component), std::move(tag), 0, bytes);
}

}  // namespace quorva::usage_tracking

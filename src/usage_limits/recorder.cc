#include "usage_limits/recorder.h"

// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <limits>
#include <type_traits>
#include <variant>

namespace quorva::usage_limits {

namespace {

using M = UsageLimitMetric;
namespace ev = events::usage;

constexpr double kGiB = 1073741824.0;

double f(uint64_t n) { return static_cast<double>(n); }

void function_call_deltas(const ev::FunctionCall& call, std::vector<MetricDelta>& out) {
  if (call.is_user_call) out.emplace_back(M::FunctionCalls, 1.0);
  const double gigabytes = f(call.memory_used_mb) / 1024.0;
  const double seconds = f(call.duration_millis) / 1000.0;
  const double gb_seconds = gigabytes * seconds;
  if (call.call_type == "action" || call.call_type == "http_action") {
    if (call.environment == "isolate") {
      out.emplace_back(M::ActionComputeQuorvaGbHours, gb_seconds);
      if (call.user_execution_time_millis) {
        out.emplace_back(M::ActionComputeCpuGbHours,
                         gigabytes * f(*call.user_execution_time_millis) / 1000.0);
      }
    } else if (call.environment == "node") {
      out.emplace_back(M::ActionComputeNodeJsGbHours, gb_seconds);
    }
    // "invalid" or any other text: no compute.
    return;
  }
  out.emplace_back(M::QueryMutationComputeGbHours, gb_seconds);
}

}  // namespace

std::vector<MetricDelta> usage_deltas(const std::vector<ev::UsageEvent>& events) {
  std::vector<MetricDelta> out;
  for (const ev::UsageEvent& event : events) {
    std::visit(
        [&](const auto& e) {
          using E = std::decay_t<decltype(e)>;
          if constexpr (std::is_same_v<E, ev::FunctionCall>) {
            function_call_deltas(e, out);
          } else if constexpr (std::is_same_v<E, ev::FunctionStorageCalls>) {
            out.emplace_back(M::FunctionCalls, f(e.count));
          } else if constexpr (std::is_same_v<E, ev::FunctionStorageBandwidth> ||
                               std::is_same_v<E, ev::StorageBandwidth> ||
                               std::is_same_v<E, ev::NetworkBandwidth>) {
            out.emplace_back(M::DataEgressGb, f(e.egress));
          } else if constexpr (std::is_same_v<E, ev::StorageCall>) {
            out.emplace_back(M::FunctionCalls, 1.0);
          } else if constexpr (std::is_same_v<E, ev::DatabaseBandwidth>) {
            const uint64_t io = e.ingress_v2 > std::numeric_limits<uint64_t>::max() - e.egress_v2
                                    ? std::numeric_limits<uint64_t>::max()
                                    : e.ingress_v2 + e.egress_v2;
            out.emplace_back(M::DatabaseIoGb, f(io));
          } else if constexpr (std::is_same_v<E, ev::TextQuery> ||
                               std::is_same_v<E, ev::VectorQuery>) {
            out.emplace_back(M::SearchQueryGb, f(e.bytes_searched) / kGiB);
          }
        },
        event.variant());
  }
  return out;
}

std::string UsageLimitRecorder::debug_string() const { return "UsageLimitRecorder { .. }"; }

runtime::Future<void> UsageLimitRecorder::record_async(std::vector<ev::UsageEvent> events) {
  std::vector<MetricDelta> deltas = usage_deltas(events);
  if (!deltas.empty()) meter_->record(runtime_->system_time(), deltas);
  co_await inner_->record_async(std::move(events));
}

runtime::Future<void> UsageLimitRecorder::shutdown() { co_await inner_->shutdown(); }

}  // namespace quorva::usage_limits

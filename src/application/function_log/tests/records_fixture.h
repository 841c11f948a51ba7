#pragma once

// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
// Small builders shared by the function log's tests.
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "application/function_log/function_execution.h"
#include "common/components/component_path.h"
#include "database/usage.h"
#include "database/usage_stats.h"
#include "events/log_sender.h"
#include "runtime/testing.h"
#include "sync_types/udf_path.h"

namespace quorva::application::function_log::testing {

inline ExecutionContext context(runtime::Runtime& rt) {
  return ExecutionContext{common::execution_context::RequestId::from_str("req-1"),
                          common::execution_context::ExecutionId::new_id(rt),
                          std::nullopt,
                          true,
                          {}};
}

// "messages.js:list" in the root, or in the component at `component` ("a/b").
inline CanonicalizedComponentFunctionPath path(std::string_view udf_path,
                                               std::string_view component = "") {
  return CanonicalizedComponentFunctionPath{
      component.empty() ? common::components::ComponentPath::root()
                        : common::components::ComponentPath::from_str(component),
      sync_types::CanonicalizedUdfPath::from_str(udf_path)};
}

inline LogLine line(std::string text, uint64_t at_secs) {
  return LogLine::new_developer_log_line(events::log_lines::LogLevel::Log, {std::move(text)},
                                         runtime::UnixTimestamp::from_secs(at_secs));
}

// A finished run of `udf_type` at `unix_timestamp` 1000 s.
inline FunctionExecution execution(runtime::Runtime& rt, UdfParams params, UdfType udf_type) {
  return FunctionExecution{.params = std::move(params),
                           .udf_type = udf_type,
                           .context = context(rt),
                           .log_lines = LogLines(),
                           .unix_timestamp = runtime::UnixTimestamp::from_secs(1000),
                           .execution_timestamp = runtime::UnixTimestamp::from_secs(999),
                           .tables_touched = {},
                           .syscall_trace = {},
                           .usage_stats = {}};
}

// Keeps every batch it is given.
class RecordingSender final : public events::LogSender {
 public:
  void send_logs(std::vector<LogEvent> events) override {
    std::lock_guard lock(mu_);
    batches_.push_back(std::move(events));
  }
  void shutdown() override {}
  std::vector<std::vector<LogEvent>> batches() const {
    std::lock_guard lock(mu_);
    return batches_;
  }
  std::vector<events::log_streaming::LogTopic> topics() const {
    std::vector<events::log_streaming::LogTopic> out;
    for (const auto& b : batches()) {
      for (const auto& e : b) out.push_back(e.topic());
    }
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::vector<LogEvent>> batches_;
};

// Keeps every call it is given.
class RecordingUsageCounter final : public database::UsageCounter {
 public:
  struct Call {
    // The function text of the call's usage events.
    std::string function;
    std::string call_type;
    bool success = true;
    database::FunctionUsageStats stats;
    std::optional<errors::OccInfo> occ;
    std::optional<std::string> response_sha256;
  };
  using database::UsageCounter::track_call;
  runtime::Future<void> track_call(common::functions::UdfIdentifier udf_id,
                                   common::execution_context::ExecutionId,
                                   common::execution_context::RequestId,
                                   events::usage::CallType call_type, bool success,
                                   database::FunctionUsageStats stats) override {
    std::optional<errors::OccInfo> occ;
    if (const errors::OccInfo* o = call_type.occ_info()) occ = *o;
    calls.push_back(Call{udf_id.into_component_and_udf_path().second,
                         std::string(call_type.text()), success, std::move(stats),
                         std::move(occ), call_type.response_sha256()});
    co_return;
  }
  std::vector<Call> calls;
};

}  // namespace quorva::application::function_log::testing

#pragma once
// Log events of every topic for the log streaming tests.
#include <memory>

#include "common/execution_context/execution_context.h"
#include "events/log_streaming.h"
#include "log_streaming/sinks/utils.h"

namespace quorva::log_streaming::testing {

namespace ls = events::log_streaming;

inline ls::FunctionEventSource source() {
  ls::FunctionEventSource s{
      .component_path = {},
      .udf_path = "app.js:run",
      .udf_type = common::functions::UdfType::Mutation,
      .cached = std::nullopt,
      .context =
          common::execution_context::ExecutionContext{
              .request_id = common::execution_context::RequestId::from_str("0123456789abcdef"),
              .execution_id = common::execution_context::ExecutionId::from_str(
                  "00000000-0000-4000-8000-000000000001"),
              .parent_scheduled_job = std::nullopt,
              .is_root = true,
              .request_metadata = {},
          },
  };
  return s;
}

inline ls::LogEventPayload payload_of(LogTopic topic) {
  switch (topic) {
    case LogTopic::Verification:
      return ls::Verification{};
    case LogTopic::Console:
      return ls::Console{.source = source(), .log_line = {}};
    case LogTopic::FunctionExecution:
      return ls::FunctionExecution{.source = source()};
    case LogTopic::Exception:
      return ls::Exception{.source = source(),
                           .message = "Uncaught Error: boom",
                           .frames = std::nullopt,
                           .udf_server_version = std::nullopt,
                           .user_identifier = std::nullopt};
    case LogTopic::AuditLog:
      return ls::AuditLog{};
    case LogTopic::SchedulerStats:
      return ls::SchedulerStats{};
    case LogTopic::ScheduledJobLag:
      return ls::ScheduledJobLag{};
    case LogTopic::CurrentStorageUsage:
      return ls::CurrentStorageUsage{};
    case LogTopic::ConcurrencyStats:
      return ls::ConcurrencyStats{};
    case LogTopic::StorageApiBandwidth:
      return ls::StorageApiBandwidth{};
    case LogTopic::LogStreamEgress:
      return ls::LogStreamEgress{};
    case LogTopic::CustomAudit:
      return ls::CustomAudit{};
  }
  return ls::Verification{};
}

inline LogEventPtr event_of(LogTopic topic) {
  return std::make_shared<const LogEvent>(
      LogEvent{runtime::UnixTimestamp::from_secs(1), payload_of(topic)});
}

}  // namespace quorva::log_streaming::testing

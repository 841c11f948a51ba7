#pragma once
// Where producers of log-stream events hand them: the log manager's client implements it, tests
// record what they are given. `send_logs` never waits and never fails: a sender that cannot take
// a batch drops it (and counts it, where it keeps figures).
#include <memory>
#include <vector>

#include "events/log_streaming.h"

namespace quorva::events {

class LogSender {
 public:
  virtual ~LogSender() = default;
  virtual void send_logs(std::vector<log_streaming::LogEvent> events) = 0;
  virtual void shutdown() = 0;
};

// Takes every batch and drops it: for an application without log sinks.
class NullLogSender final : public LogSender {
 public:
  void send_logs(std::vector<log_streaming::LogEvent>) override {}
  void shutdown() override {}
};

using LogSenderPtr = std::shared_ptr<LogSender>;

}  // namespace quorva::events

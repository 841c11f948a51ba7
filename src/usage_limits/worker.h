#pragma once
// The usage limit worker: one background task ("usage_limit_worker") that keeps the meter
// supplied with the rows of `_usage_limits`, evaluates it every `USAGE_LIMIT_EVALUATE_INTERVAL`
// (and at once when a limit is created, changed or deleted), and acts on the result:
// - an enabled limit newly exceeded in its window is written once to the audit log
//   ("usage_limit_exceeded"), handed to the notifier and streamed to the log sinks;
// - `_backend_state.usage_limit` is "disabled" while an enabled disable limit is exceeded and
//   "none" as soon as none is; each change writes "change_usage_limit_stop_state" and a log line.
//
// Which limits were reported is kept per limit id as a watermark (window start, highest limit
// reported in it), in memory only. Before the first report after a start the watermarks are
// restored from this month's audit log, so a restart does not report a window twice at the same
// limit. Limits are marked only after their commit, so a failed commit loses nothing. Errors end
// the current run; the task backs off (1 s doubling, at most 60 s, randomised) and re-reads.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/runtime/runtime.h"
#include "database/database.h"
#include "events/log_sender.h"
#include "sync_types/backoff.h"
#include "usage_limits/meter.h"
#include "usage_limits/notifier.h"

namespace quorva::usage_limits {

struct UsageReportingWatermark {
  runtime::SystemTime window_start;
  uint64_t limit = 0;
};

class UsageLimitWorker {
 public:
  UsageLimitWorker(runtime::RuntimePtr runtime, database::Database database,
                   events::LogSenderPtr log_sender, std::shared_ptr<UsageLimitNotifier> notifier,
                   std::shared_ptr<UsageMeter> meter);

  // Spawns the worker's loop as "usage_limit_worker".
  static std::unique_ptr<runtime::SpawnHandle> start(runtime::RuntimePtr runtime,
                                                     database::Database database,
                                                     events::LogSenderPtr log_sender,
                                                     std::shared_ptr<UsageLimitNotifier> notifier,
                                                     std::shared_ptr<UsageMeter> meter);

  // Runs `run` forever, backing off after a failure.
  runtime::Future<void> go();
  // Reads the limits into the meter, then evaluates until a limit changes (normal end) or an
  // evaluation fails (thrown).
  runtime::Future<void> run();
  // Reads every `_usage_limits` row into the meter and prunes the watermarks of rows gone;
  // answers the subscription token of that read.
  runtime::Future<database::Token> refresh_limits();
  // One evaluation at the runtime's current time and what follows from it (audit events, stop
  // state, notifications, logs).
  runtime::Future<void> evaluate_once();
  // The same at `now`.
  runtime::Future<void> evaluate_at(runtime::SystemTime now);

  const std::map<std::string, UsageReportingWatermark>& reported() const { return reported_; }
  bool primed() const { return primed_; }

 private:
  bool is_reported(const ExceededUsageLimit& e) const;
  void mark_reported(const std::string& id, runtime::SystemTime window_start, uint64_t limit);
  runtime::Future<void> prime_reported(runtime::SystemTime now);

  runtime::RuntimePtr runtime_;
  database::Database database_;
  events::LogSenderPtr log_sender_;
  std::shared_ptr<UsageLimitNotifier> notifier_;
  std::shared_ptr<UsageMeter> meter_;
  // By the public id text of the limit's document.
  std::map<std::string, UsageReportingWatermark> reported_;
  bool primed_ = false;
  sync_types::Backoff backoff_;
};

}  // namespace quorva::usage_limits

#pragma once
// The loop of one flusher or compactor: it runs the worker's step again at once while steps find
// work, and otherwise waits for the first of three events, preferred in this order when several
// are ready together: the step's read set was invalidated, the kind's soft-limit wake signal
// changed (live flushers only), or the jittered poll interval passed.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/runtime/runtime.h"
#include "search_index_workers/retriable_worker.h"

namespace quorva::search_index_workers {

// What one step answers: a count per index it built or compacted, and the wait for the
// invalidation of the step's read set (empty: never invalidated). A failure of that wait ends
// the wait as an invalidation would.
struct StepResult {
  std::map<std::string, uint64_t> built;
  std::function<runtime::Future<void>()> wait_for_invalidation;
};

// A subscription to a wake signal: each call waits for the next change after the last one seen.
using WakeWait = std::function<runtime::Future<void>()>;

enum class WakeReason : uint8_t { Invalidated, SoftLimit, Poll };

// Waits as described above. Logs at debug level "{} resuming after index subscription
// notification", "{} resuming after an index exceeded the soft size limit" or "{} starting
// background checks" with the worker name.
runtime::Future<WakeReason> work_and_wait_for_changes(std::string_view name, runtime::RuntimePtr rt,
                                                      StepResult& result, WakeWait* wake,
                                                      runtime::Duration poll_interval);

class SearchIndexWorker final : public RetriableWorker {
 public:
  using Step = std::function<runtime::Future<StepResult>()>;
  // Subscribes to the wake signal at the start of each `work_loop` call: only changes after the
  // subscription wake the worker.
  using Subscribe = std::function<WakeWait()>;

  // `subscribe` only for live flushers; the poll interval is `DATABASE_WORKERS_POLL_INTERVAL`.
  SearchIndexWorker(Step step, std::optional<Subscribe> subscribe);
  SearchIndexWorker(Step step, std::optional<Subscribe> subscribe, runtime::Duration poll_interval);

  // Completes only with the first error of a step.
  runtime::Future<void> work_loop(std::string_view name, runtime::RuntimePtr rt,
                                  sync_types::Backoff& backoff) override;

 private:
  Step step_;
  std::optional<Subscribe> subscribe_;
  runtime::Duration poll_interval_;
};

}  // namespace quorva::search_index_workers

#pragma once
// The loop every search index worker runs in: it runs the worker's own endless loop, and when that
// fails it classifies the failure (conflicts and overloads are expected in moderation), reports
// the unexpected ones, logs every one, backs off with a growing random delay and starts the
// worker's loop again. It never ends by itself; its task is aborted at shutdown.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/runtime/runtime.h"
#include "errors/error_chain.h"
#include "sync_types/backoff.h"

namespace quorva::search_index_workers {

// A worker that runs under the retry loop.
class RetriableWorker {
 public:
  virtual ~RetriableWorker() = default;
  // Runs the worker's loop; completes with its first error (or with success when the worker
  // chooses to return). The worker resets `backoff` after each successful step.
  virtual runtime::Future<void> work_loop(std::string_view name, runtime::RuntimePtr rt,
                                          sync_types::Backoff& backoff) = 0;
};

// An overloaded or operational failure is expected while this many have been counted.
inline constexpr uint64_t kMaxExpectedOverloads = 20;

// The two failure counts of one loop. Only a successful return of the worker's loop resets both;
// an overload that is not a conflict also resets the conflict count.
struct FailureCounts {
  uint64_t occ = 0;
  uint64_t overloaded = 0;
};

// Counts `e` and says whether it is expected: a conflict while at most `occ_max_retries` have
// been counted (past that, only if it is also an overload within its own limit), an overloaded or
// operational internal failure while at most 20 have been counted; anything else is unexpected
// and counts nothing.
bool count_failure(const errors::Error& e, FailureCounts& counts, uint64_t occ_max_retries);

// The loop described above. Logs "Starting {}", sleeps `start_delay`, then runs the worker; the
// backoff runs from `initial` to `max`; `UDF_EXECUTOR_OCC_MAX_RETRIES` bounds expected conflicts.
runtime::Future<void> retry_loop_expect_occs_and_overloaded(std::string name,
                                                            runtime::RuntimePtr rt,
                                                            runtime::Duration start_delay,
                                                            runtime::Duration initial,
                                                            runtime::Duration max,
                                                            std::shared_ptr<RetriableWorker> worker);

// Half of `d` plus `d` times the fraction the upper 24 bits of `random` make of 2^24: between 0.5
// and 1.5 times `d`.
runtime::Duration jittered(runtime::Duration d, uint32_t random);
// Sleeps `jittered(d, ...)` with one draw from the runtime's generator.
runtime::Future<void> timeout_with_jitter(runtime::RuntimePtr rt, runtime::Duration d);

}  // namespace quorva::search_index_workers

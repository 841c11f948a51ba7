#pragma once
// The pieces of the client mutation retry loop that stand on their own: the retry budget that
// write conflicts and write-throughput refusals share, the write source a mutation commits under,
// and the path a mutation is logged under.
//
// A client mutation is re-run in a fresh transaction when its commit conflicts or the write
// throughput limit refuses it, after a full-jitter exponential delay, while the budget's retries
// (UDF_EXECUTOR_OCC_MAX_RETRIES) last: at most that many retries plus the first attempt.
#include <cstdint>

#include "common/component_refs/function_paths.h"
#include "common/runtime/runtime.h"
#include "database/write_source.h"
#include "sync_types/backoff.h"
#include "sync_types/duration.h"

namespace quorva::application::application_function_runner {

class MutationRetryBudget {
 public:
  // UDF_EXECUTOR_OCC_MAX_RETRIES retries, delays from UDF_EXECUTOR_OCC_INITIAL_BACKOFF_MS doubling
  // up to UDF_EXECUTOR_OCC_MAX_BACKOFF_MS.
  static MutationRetryBudget from_knobs();
  MutationRetryBudget(uint32_t max_retries, sync_types::Duration initial, sync_types::Duration max)
      : max_retries_(max_retries), backoff_(initial, max) {}

  // Failures counted so far: the retry count of the attempt about to start.
  uint32_t failures() const { return backoff_.failures(); }
  // Whether one more failure may be retried.
  bool can_retry() const { return backoff_.failures() < max_retries_; }
  // Counts a failure and draws the delay before the next attempt from the runtime's generator:
  // uniform below min(initial * 2^n, max) for the n-th earlier failure.
  sync_types::Duration fail(runtime::Runtime& rt);

 private:
  uint32_t max_retries_;
  sync_types::Backoff backoff_;
};

// `SystemUdf` of the function for a path into a system module, `Udf` of it otherwise.
database::WriteSource mutation_write_source(const common::components::PublicFunctionPath& path);

// The function as logs and records name it: a root export is a function of the root component.
common::components::CanonicalizedComponentFunctionPath path_for_logging(
    const common::components::PublicFunctionPath& path);

}  // namespace quorva::application::application_function_runner

#pragma once
// The function execution log as the dispatch layer records into it. This holds the records in
// memory (the running and queued figures, and the progress of running actions) so that the
// dispatch layer and its tests can rely on what was recorded; the log sinks, the dashboard's
// time series and the per-execution records build on it.
//
// A `FunctionExecutionLog` is a handle: copies share one log. All operations are thread-safe and
// return at once.
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "application/application_function_runner/metrics.h"
#include "common/component_refs/function_paths.h"
#include "common/execution_context/execution_context.h"
#include "common/functions/udf_type.h"
#include "common/runtime/runtime.h"
#include "events/log_lines.h"

namespace quorva::application::application_function_runner {

using common::components::CanonicalizedComponentFunctionPath;
using common::execution_context::ExecutionContext;
using common::functions::ModuleEnvironment;
using common::functions::UdfType;
using metrics::OutstandingState;

// One running or queued figure, as a gauge sample at the time it was recorded.
struct OutstandingSample {
  runtime::SystemTime at;
  // "<env>_<udf_type>_<state>", for example "isolate_query_running".
  std::string metric_name;
  size_t count = 0;
};

// Lines a still-running action wrote, reported while it runs.
struct ActionProgress {
  CanonicalizedComponentFunctionPath path;
  runtime::UnixTimestamp start_time;
  ExecutionContext context;
  events::log_lines::LogLines log_lines;
  ModuleEnvironment env = ModuleEnvironment::Isolate;
};

class FunctionExecutionLog {
 public:
  explicit FunctionExecutionLog(runtime::RuntimePtr rt);

  // Records `count` for (env, kind, state) at the runtime's current system time.
  void log_outstanding_functions(size_t count, ModuleEnvironment env, UdfType udf_type,
                                 OutstandingState state) const;
  // Records the lines as progress of a running action; nothing for a system module's function.
  void log_action_progress(CanonicalizedComponentFunctionPath path,
                           runtime::UnixTimestamp start_time, ExecutionContext context,
                           events::log_lines::LogLines log_lines, ModuleEnvironment env) const;

  std::vector<OutstandingSample> outstanding_samples() const;
  std::vector<ActionProgress> action_progress() const;

 private:
  struct State {
    runtime::RuntimePtr rt;
    mutable std::mutex mu;
    std::vector<OutstandingSample> outstanding;
    std::vector<ActionProgress> progress;
  };
  std::shared_ptr<State> state_;
};

// "<env>_<udf_type>_<state>" as `OutstandingSample::metric_name` spells it.
std::string outstanding_metric_name(ModuleEnvironment env, UdfType udf_type,
                                    OutstandingState state);

}  // namespace quorva::application::application_function_runner

#pragma once
// Limit warnings: a WARN line of the system in a function's log, written after a run that came
// close to one of its limits, and counted in `function_limit_warning_total`.
//
// A warning is raised exactly when threshold < count <= limit, the threshold being the limit
// times FUNCTION_LIMIT_WARNING_RATIO (default 0.8) with the fraction dropped: a run over the
// limit gets no warning (its limit error is the caller's business). The one exception is the
// argument size of a single scheduled function, which is warned about above its limit too.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/runtime/runtime.h"
#include "events/log_lines.h"
#include "sync_types/duration.h"
#include "sync_types/udf_path.h"

namespace quorva::database {
class Transaction;
}

namespace quorva::udf {

using SystemUdfPath = std::optional<sync_types::CanonicalizedUdfPath>;

struct SystemWarning {
  events::log_lines::LogLevel level = events::log_lines::LogLevel::Warn;
  std::vector<std::string> messages;
  // "warning:{name}".
  std::string code;

  // The system log line of the warning, stamped `timestamp`.
  events::log_lines::LogLine into_log_line(runtime::UnixTimestamp timestamp) &&;

  friend bool operator==(const SystemWarning&, const SystemWarning&) = default;
};

// The message "{message} (actual: {count}{units}, limit: {limit}{units}).{ details}";
// `message` is called only when the warning is raised.
std::optional<SystemWarning> approaching_limit_warning(uint64_t count, uint64_t limit,
                                                       std::string_view name,
                                                       const std::function<std::string()>& message,
                                                       std::optional<std::string_view> details,
                                                       std::optional<std::string_view> units,
                                                       const SystemUdfPath& system_udf_path);

// "{message}. (maximum duration: {limit}, actual duration: {elapsed})." with durations such as
// "1s" and "900ms". A zero limit never warns.
std::optional<SystemWarning> approaching_duration_limit_warning(
    sync_types::Duration elapsed, sync_types::Duration limit, std::string_view name,
    std::string_view message, const SystemUdfPath& system_udf_path);

// The arguments of one scheduled function against MAX_SCHEDULED_JOB_ARGUMENT_SIZE_BYTES.
std::optional<SystemWarning> scheduled_arg_size_warning(uint64_t size,
                                                        const SystemUdfPath& system_udf_path);

// The details text of the read warnings.
inline constexpr std::string_view kConsiderDetails =
    "Consider using smaller limits in your queries, paginating your queries, or using indexed "
    "queries with a selective index range expressions.";

// What a finished query or mutation is measured by.
struct RunMeasures {
  uint64_t args_size = 0;
  uint64_t documents_read = 0;
  uint64_t read_intervals = 0;
  uint64_t bytes_read = 0;
  uint64_t documents_written = 0;
  uint64_t bytes_written = 0;
  uint64_t functions_scheduled = 0;
  uint64_t scheduled_args_total = 0;
  uint64_t scheduled_args_largest = 0;
  // The largest and the most deeply nested written document, with their public ids; absent when
  // no write leaves a document.
  struct BiggestWrites {
    std::string largest_id;
    uint64_t largest_size = 0;
    std::string most_nested_id;
    uint64_t max_nesting = 0;
  };
  std::optional<BiggestWrites> biggest_writes;
  // The returned value's size; absent when the run threw.
  std::optional<uint64_t> result_size;
  sync_types::Duration user_time;
  // Zero when the run had no user time limit.
  sync_types::Duration user_time_limit;

  // The transaction's counters (user reads and writes, read intervals, scheduled functions and
  // their arguments) and its biggest written documents, with the measures only the run knows.
  static RunMeasures of_transaction(const database::Transaction& tx, uint64_t args_size,
                                    std::optional<uint64_t> result_size,
                                    sync_types::Duration user_time,
                                    sync_types::Duration user_time_limit);
};

// The warnings of a query or mutation run, in the order they are appended to its log: argument
// size, documents read, read intervals, bytes read, writes, bytes written, functions scheduled,
// their total and their largest arguments, the largest and the deepest document, the result size
// and the user time.
std::vector<SystemWarning> query_mutation_limit_warnings(const RunMeasures& measures,
                                                         const SystemUdfPath& system_udf_path);

}  // namespace quorva::udf

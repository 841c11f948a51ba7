#include "udf/warnings.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "common/document/validation.h"
#include "common/knobs/knobs.h"
#include "database/transaction.h"
#include "udf/metrics.h"

namespace quorva::udf {

namespace {

SystemWarning make_warning(std::string_view name, std::string message) {
  return SystemWarning{
      events::log_lines::LogLevel::Warn, {std::move(message)}, fmt::format("warning:{}", name)};
}

// FUNCTION_LIMIT_WARNING_RATIO, meant to lie between 0 and 1: a negative or unusable setting
// falls back to the default, and one above 1 (which can never warn) is taken as 1, so that the
// threshold always fits the limit's type.
double warning_ratio() {
  const double ratio = common::knobs::FUNCTION_LIMIT_WARNING_RATIO.get();
  if (!std::isfinite(ratio) || ratio < 0) return 0.8;
  return std::min(ratio, 1.0);
}

uint64_t threshold_of(uint64_t limit) {
  return static_cast<uint64_t>(static_cast<double>(limit) * warning_ratio());
}

std::string limit_message(std::string_view message, uint64_t count, uint64_t limit,
                          std::optional<std::string_view> details,
                          std::optional<std::string_view> units) {
  std::string_view u = units.value_or("");
  return fmt::format("{} (actual: {}{}, limit: {}{}).{}", message, count, u, limit, u,
                     details ? fmt::format(" {}", *details) : std::string());
}

// Seconds with their fraction, to the nearest nanosecond.
sync_types::Duration duration_from_secs_f64(double secs) {
  if (!(secs > 0)) return sync_types::Duration();
  double whole = std::floor(secs);
  auto nanos = static_cast<uint64_t>(std::llround((secs - whole) * 1e9));
  return sync_types::Duration(static_cast<uint64_t>(whole), nanos);
}

}  // namespace

events::log_lines::LogLine SystemWarning::into_log_line(runtime::UnixTimestamp timestamp) && {
  return events::log_lines::LogLine::new_system_log_line(
      level, std::move(messages), timestamp, events::log_lines::SystemLogMetadata{std::move(code)});
}

std::optional<SystemWarning> approaching_limit_warning(uint64_t count, uint64_t limit,
                                                       std::string_view name,
                                                       const std::function<std::string()>& message,
                                                       std::optional<std::string_view> details,
                                                       std::optional<std::string_view> units,
                                                       const SystemUdfPath& system_udf_path) {
  if (count > limit) return std::nullopt;
  if (count <= threshold_of(limit)) return std::nullopt;
  log_function_limit_warning(name, system_udf_path);
  return make_warning(name, limit_message(message(), count, limit, details, units));
}

std::optional<SystemWarning> approaching_duration_limit_warning(
    sync_types::Duration elapsed, sync_types::Duration limit, std::string_view name,
    std::string_view message, const SystemUdfPath& system_udf_path) {
  sync_types::Duration threshold = duration_from_secs_f64(limit.as_secs_f64() * warning_ratio());
  if (!(threshold < elapsed && elapsed <= limit)) return std::nullopt;
  log_function_limit_warning(name, system_udf_path);
  return make_warning(name, fmt::format("{}. (maximum duration: {}, actual duration: {}).", message,
                                        limit.debug_string(), elapsed.debug_string()));
}

std::optional<SystemWarning> scheduled_arg_size_warning(uint64_t size,
                                                        const SystemUdfPath& system_udf_path) {
  static constexpr std::string_view kName = "ScheduledFunctionsArgumentsTooLarge";
  const uint64_t limit = common::knobs::MAX_SCHEDULED_JOB_ARGUMENT_SIZE_BYTES.get();
  if (size <= threshold_of(limit)) return std::nullopt;
  log_function_limit_warning(kName, system_udf_path);
  std::string_view message =
      size > limit ? "Large arguments for a single scheduled function from this mutation. This "
                     "will become a hard error in the future"
                   : "Large arguments for a single scheduled function from this mutation";
  return make_warning(kName, limit_message(message, size, limit, std::nullopt, " bytes"));
}

RunMeasures RunMeasures::of_transaction(const database::Transaction& tx, uint64_t args_size,
                                        std::optional<uint64_t> result_size,
                                        sync_types::Duration user_time,
                                        sync_types::Duration user_time_limit) {
  const database::TransactionUsage usage = tx.usage_so_far();
  RunMeasures m;
  m.args_size = args_size;
  m.documents_read = usage.user_documents_read;
  m.read_intervals = usage.read_intervals;
  m.bytes_read = usage.user_bytes_read;
  m.documents_written = usage.user_documents_written;
  m.bytes_written = usage.user_bytes_written;
  m.functions_scheduled = usage.functions_scheduled;
  m.scheduled_args_total = usage.scheduled_function_args_bytes;
  m.scheduled_args_largest = usage.largest_scheduled_function_arg;
  if (std::optional<database::BiggestDocumentWrites> b = tx.biggest_document_writes()) {
    m.biggest_writes =
        BiggestWrites{b->max_size.first.developer_id.encode(), b->max_size.second,
                      b->max_nesting.first.developer_id.encode(), b->max_nesting.second};
  }
  m.result_size = result_size;
  m.user_time = user_time;
  m.user_time_limit = user_time_limit;
  return m;
}

std::vector<SystemWarning> query_mutation_limit_warnings(const RunMeasures& m,
                                                         const SystemUdfPath& path) {
  namespace k = common::knobs;
  constexpr std::optional<std::string_view> kBytes = " bytes";
  constexpr std::optional<std::string_view> kNone = std::nullopt;
  // The counted limits, in the order their warnings are appended.
  struct Counted {
    uint64_t count;
    uint64_t limit;
    std::string_view name;
    std::string_view message;
    std::optional<std::string_view> details;
    std::optional<std::string_view> units;
  };
  const Counted counted[] = {
      {m.args_size, k::FUNCTION_MAX_ARGS_SIZE.get(), "TooLargeFunctionArguments",
       "Large size of the function arguments", kNone, kBytes},
      {m.documents_read, k::TRANSACTION_MAX_READ_SIZE_ROWS.get(), "TooManyDocumentsRead",
       "Many documents read in a single function execution", kConsiderDetails, kNone},
      {m.read_intervals, k::TRANSACTION_MAX_READ_SET_INTERVALS.get(), "TooManyReads",
       "Many reads in a single function execution", kConsiderDetails, kNone},
      {m.bytes_read, k::TRANSACTION_MAX_READ_SIZE_BYTES.get(), "TooManyBytesRead",
       "Many bytes read in a single function execution", kConsiderDetails, kBytes},
      {m.documents_written, k::TRANSACTION_MAX_NUM_USER_WRITES.get(), "TooManyWrites",
       "Many writes in a single function execution", kNone, kNone},
      {m.bytes_written, k::TRANSACTION_MAX_USER_WRITE_SIZE_BYTES.get(), "TooManyBytesWritten",
       "Many bytes written in a single function execution", kNone, kBytes},
      {m.functions_scheduled, k::TRANSACTION_MAX_NUM_SCHEDULED.get(), "TooManyFunctionsScheduled",
       "Many functions scheduled by this mutation", kNone, kNone},
      {m.scheduled_args_total, k::TRANSACTION_MAX_SCHEDULED_TOTAL_ARGUMENT_SIZE_BYTES.get(),
       "ScheduledFunctionsArgumentsTooLarge",
       "Large total size of the arguments of scheduled functions from this mutation", kNone,
       kBytes},
  };
  std::vector<SystemWarning> out;
  auto add = [&](std::optional<SystemWarning> w) {
    if (w) out.push_back(std::move(*w));
  };
  for (const Counted& c : counted) {
    add(approaching_limit_warning(
        c.count, c.limit, c.name, [&c] { return std::string(c.message); }, c.details, c.units,
        path));
  }
  add(scheduled_arg_size_warning(m.scheduled_args_largest, path));
  if (m.biggest_writes) {
    const RunMeasures::BiggestWrites& b = *m.biggest_writes;
    add(approaching_limit_warning(
        b.largest_size, common::document::MAX_USER_SIZE, "ValueTooLarge",
        [&b] { return fmt::format("Large document written with ID \"{}\"", b.largest_id); }, kNone,
        kBytes, path));
    add(approaching_limit_warning(
        b.max_nesting, common::document::MAX_DOCUMENT_NESTING, "TooNested",
        [&b] {
          return fmt::format("Deeply nested document written with ID \"{}\"", b.most_nested_id);
        },
        kNone, " levels", path));
  }
  if (m.result_size) {
    add(approaching_limit_warning(
        *m.result_size, k::FUNCTION_MAX_RESULT_SIZE.get(), "TooLargeFunctionResult",
        [] { return std::string("Large size of the function return value"); }, kNone, kBytes,
        path));
  }
  add(approaching_duration_limit_warning(m.user_time, m.user_time_limit, "UserTimeout",
                                         "Function execution took a long time", path));
  return out;
}

}  // namespace quorva::udf

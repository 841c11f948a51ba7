#pragma once
// The process log pipeline, installed once at start-up right after the command line is read:
//
//   layer          writes to                      filter
//   console        standard error                 $RUST_LOG, or the variant's default ("INFO"
//                                                 for the server, "ERROR" for the tool) when it
//                                                 is absent or holds any invalid directive
//   error tracker  the breadcrumb trail           INFO, WARN and ERROR events; nothing else
//   trace file     "<executable name>.log" in     $RUST_LOG read leniently, its bare level
//                  the working directory, when    replaced by INFO, plus common::errors=debug
//                  QUORVA_TRACE_FILE is set
//
// Console format from LOG_FORMAT ("compact", "pretty", "json"; anything else compact); colour
// codes on the console only when standard error is a terminal and NO_COLOR is not set, never in
// the trace file. These variables are read directly, not as knobs.
//
// The trace file is written by one background thread through a queue of 128,000 lines; lines
// that find the queue full are dropped. It is created with mode 0600, never through a symbolic
// link, and only an existing regular file of ours with a single link is reused (and truncated).
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/log/log.h"

namespace quorva::cmd_util::logging {

inline constexpr std::string_view kLogFilterVar = "RUST_LOG";
inline constexpr size_t kTraceFileQueueLines = 128'000;
inline constexpr size_t kMaxBreadcrumbs = 100;

// ---- Filters: comma-separated directives, each a bare level or "target=level" (a bare target
// means every level of it). Levels: off, error, warn, info, debug, trace in any case. A target
// matches itself and the targets below it ("a" matches "a::b").
class Filter {
 public:
  // -1: off; otherwise the most verbose level let through.
  static constexpr int kOff = -1;

  // Strict: nullopt when any directive is invalid.
  static std::optional<Filter> parse_strict(std::string_view text);
  // Lenient: invalid directives are skipped.
  static Filter parse_lenient(std::string_view text);
  static Filter level(log::Level level);

  // A bare level replaces the current one; a target directive replaces the same target's.
  void add_bare(int max_level) { default_max_ = max_level; has_bare_ = true; }
  void add_target(std::string target, int max_level);

  bool enabled(log::Level level, std::string_view target) const;
  // The most verbose level let through for `target`.
  int max_for(std::string_view target) const;
  int default_max() const { return default_max_; }
  bool has_bare() const { return has_bare_; }
  const std::vector<std::pair<std::string, int>>& targets() const { return targets_; }

 private:
  int default_max_ = static_cast<int>(log::Level::error);
  bool has_bare_ = false;
  std::vector<std::pair<std::string, int>> targets_;
};

enum class ConsoleFormat { compact, pretty, json };
ConsoleFormat console_format_from(std::optional<std::string_view> log_format);

// One line as a layer writes it (ending in "\n"). `now` is the event's wall-clock time.
std::string format_line(const log::Record& record, ConsoleFormat format, bool colour,
                        std::chrono::system_clock::time_point now);
// The trace file's line: the full single-line format.
std::string format_full_line(const log::Record& record, bool colour,
                             std::chrono::system_clock::time_point now);

// ---- The error tracker's breadcrumb trail: the latest INFO, WARN and ERROR events, attached as
// context to the next error report. Span fields are not kept.
struct Breadcrumb {
  log::Level level;
  std::string target;
  std::string message;
  std::chrono::system_clock::time_point timestamp;
};
std::vector<Breadcrumb> recent_breadcrumbs();
void clear_breadcrumbs();

// ---- The trace-file writer.
class TraceFileGuard {
 public:
  struct Writer;
  explicit TraceFileGuard(std::shared_ptr<Writer> writer);
  ~TraceFileGuard();
  TraceFileGuard(const TraceFileGuard&) = delete;
  TraceFileGuard& operator=(const TraceFileGuard&) = delete;
  // Lines dropped so far because the queue was full.
  uint64_t dropped() const;

 private:
  std::shared_ptr<Writer> writer_;
};

// Installs the pipeline with the server's console default (INFO) / the tool's (ERROR). Returns
// the trace-file guard when the file is on; hold it until the process ends (dropping it flushes
// the queued lines and stops the writer). A second installation in one process stops the process
// with "failed to set global default subscriber"; a trace file that cannot be created with
// "Could not create file {}".
std::unique_ptr<TraceFileGuard> config_service();
std::unique_ptr<TraceFileGuard> config_tool();

// The trace file's name: "<executable name>.log"; stops the process with "Couldn't find exe
// name", "Path was empty" or "Not valid unicode" when that name cannot be had.
std::string trace_file_name();

}  // namespace quorva::cmd_util::logging

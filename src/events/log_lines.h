#pragma once
// Function log lines: what a function printed through the console (developer lines) or what the
// system added on its account (system lines, which carry a machine-readable code). A function
// that runs another function inside its own execution keeps the nested function's lines together
// as one sub-function line under that function's path.
//
// Forms of a line:
//   - printable: "[LEVEL] m1 m2", followed by " (truncated due to length)" when cut;
//   - JSON: {"messages", "isTruncated", "timestamp" (ms), "level", "systemMetadata"} and, for
//     lines of a nested function, "componentPath" and "udfPath" (shown by the dashboard and sent
//     by the Node.js action process);
//   - stored document value: {"messages", "level", "is_truncated", "timestamp" (ms),
//     "system_metadata"} for a structured line, {"kind": "SubFunction", "component", "udf_path",
//     "log_lines"} for a nested function's lines.
//
// Developer lines are limited to 32,768 bytes of messages joined by single spaces; system lines
// are never cut. Every list keeps its heap size current.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json/json.h"
#include "common/component_refs/function_paths.h"
#include "common/runtime/runtime.h"
#include "value/heap_size.h"
#include "value/value.h"

namespace quorva::events::log_lines {

// The most bytes the messages of one developer line take when joined by single spaces.
inline constexpr size_t kLogLineMaxBytes = 32768;

enum class LogLevel : uint8_t { Debug, Error, Warn, Info, Log };

// "DEBUG", "ERROR", "WARN", "INFO", "LOG".
std::string_view to_string(LogLevel level);
// Exactly the five names (case-sensitive); anything else throws "Unknown log level".
LogLevel log_level_from_str(std::string_view text);

struct SystemLogMetadata {
  std::string code;

  uint64_t heap_size() const { return value::string_heap_size(code); }
  // {"code": <code>}; throws the checked object constructor's errors.
  value::QuorvaValue to_value() const;

  friend bool operator==(const SystemLogMetadata&, const SystemLogMetadata&) = default;
};

using Messages = value::WithHeapSize<std::vector<std::string>>;

struct LogLineStructured {
  Messages messages;
  std::optional<SystemLogMetadata> system_metadata;
  runtime::UnixTimestamp timestamp;
  bool is_truncated = false;
  LogLevel level = LogLevel::Log;

  // A line of the developer's code: without system metadata, the messages cut to
  // `kLogLineMaxBytes` (see log_lines.cc for the rule).
  static LogLineStructured new_developer_log_line(LogLevel level, std::vector<std::string> messages,
                                                  runtime::UnixTimestamp timestamp);
  // A line of the system: the messages exactly as given, never marked truncated.
  static LogLineStructured new_system_log_line(LogLevel level, std::vector<std::string> messages,
                                               runtime::UnixTimestamp timestamp,
                                               SystemLogMetadata metadata);

  // The messages joined by single spaces.
  std::string joined_messages() const;
  std::string to_pretty_string() const;
  // `structured` false: the printable form as a JSON string. Otherwise the object of the JSON
  // form; "systemMetadata" is null unless the line has metadata and `include_system_metadata`;
  // "componentPath" and "udfPath" are written only with a `path`. A time whose milliseconds do
  // not fit 64 bits throws the integer-conversion error.
  json::Value to_json(const common::components::CanonicalizedComponentFunctionPath* path,
                      bool structured, bool include_system_metadata) const;

  // Reads the JSON form (see `LogLineJson`); a line that names a component or function path
  // throws "SubFunction not supported". No length limit is applied.
  static LogLineStructured from_json(json::Value value);

  // The message list's storage and texts, plus the code's capacity.
  uint64_t heap_size() const;

  friend bool operator==(const LogLineStructured&, const LogLineStructured&) = default;
};

class LogLine;

// An ordered list of lines with its running heap size.
class LogLines {
 public:
  LogLines();
  explicit LogLines(std::vector<LogLine> lines);
  LogLines(const LogLines& other);
  LogLines& operator=(const LogLines& other);
  LogLines(LogLines&& other) noexcept;
  LogLines& operator=(LogLines&& other) noexcept;
  ~LogLines();

  void push(LogLine line);
  const std::vector<LogLine>& lines() const;
  bool empty() const;
  // The number of structured lines, counted through every nested function's lines.
  size_t len() const;
  // At most `n` structured lines, the front of the log kept (see log_lines.cc).
  LogLines truncated(size_t n) &&;
  // Each line's `LogLine::to_jsons` without a path, concatenated in order.
  std::vector<json::Value> to_jsons(bool structured, bool include_system_metadata) const;
  uint64_t heap_size() const;

  friend bool operator==(const LogLines& a, const LogLines& b);

 private:
  // Held through a pointer: `LogLine` is incomplete here.
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The lines of a nested function run.
struct SubFunctionLogLines {
  common::components::CanonicalizedComponentFunctionPath path;
  LogLines log_lines;

  friend bool operator==(const SubFunctionLogLines&, const SubFunctionLogLines&) = default;
};

class LogLine {
 public:
  using Variant = std::variant<LogLineStructured, SubFunctionLogLines>;

  LogLine(LogLineStructured line) : v_(std::move(line)) {}  // NOLINT(google-explicit-constructor)
  LogLine(SubFunctionLogLines lines)
      : v_(std::move(lines)) {}  // NOLINT(google-explicit-constructor)

  static LogLine new_developer_log_line(LogLevel level, std::vector<std::string> messages,
                                        runtime::UnixTimestamp timestamp) {
    return LogLineStructured::new_developer_log_line(level, std::move(messages), timestamp);
  }
  static LogLine new_system_log_line(LogLevel level, std::vector<std::string> messages,
                                     runtime::UnixTimestamp timestamp, SystemLogMetadata metadata) {
    return LogLineStructured::new_system_log_line(level, std::move(messages), timestamp,
                                                  std::move(metadata));
  }

  const Variant& variant() const { return v_; }
  Variant into_variant() && { return std::move(v_); }
  const LogLineStructured* structured() const { return std::get_if<LogLineStructured>(&v_); }
  const SubFunctionLogLines* sub_function() const { return std::get_if<SubFunctionLogLines>(&v_); }

  // One string for a structured line; a nested function's lines flattened, nothing added for it.
  std::vector<std::string> to_pretty_strings() const;
  // A structured line gives its `to_json`; a nested function's lines are rendered with that
  // function's own path (the `path` given is ignored), so each structured line carries the path
  // of the innermost nested function holding it. With `structured` false: the printable strings.
  std::vector<json::Value> to_jsons(
      const common::components::CanonicalizedComponentFunctionPath* path, bool structured,
      bool include_system_metadata) const;

  // The stored form; throws the checked constructors' errors and, for a time beyond signed 64-bit
  // milliseconds, the integer-conversion error.
  value::QuorvaValue to_value() const;
  // Reads the stored form (see log_lines.cc for the messages).
  static LogLine from_value(const value::QuorvaValue& v);

  uint64_t heap_size() const;

  friend bool operator==(const LogLine&, const LogLine&) = default;

 private:
  Variant v_;
};

// Takes `key` out of a stored object: none when absent or null, the metadata when an object
// (its "code" read as a string field), else throws "expected object or null for {}, got {}".
// The key is gone from `fields` whatever the outcome.
std::optional<SystemLogMetadata> remove_nullable_object(value::FieldMap& fields,
                                                        std::string_view key);

// ---------------------------------------------------------------------------------------------
// The JSON record of one line, as the Node.js action process sends it.

struct SystemLogMetadataJson {
  std::string code;
  // Reads an object with the required string "code"; other members are skipped.
  static SystemLogMetadataJson from_json(const json::Value& value);
  friend bool operator==(const SystemLogMetadataJson&, const SystemLogMetadataJson&) = default;
};

struct LogLineJson {
  std::vector<std::string> messages;
  bool is_truncated = false;
  uint64_t timestamp = 0;  // milliseconds since the Unix epoch
  LogLevel level = LogLevel::Log;
  std::optional<SystemLogMetadataJson> system_metadata;
  std::optional<std::string> component_path;
  std::optional<std::string> udf_path;

  // Members in any order; undeclared ones skipped; a repeated member fails with "duplicate field
  // `{}`", a missing required one with "missing field `{}`" (checked in the order messages,
  // isTruncated, timestamp, level), a level outside the five names with "unknown variant `{}`,
  // expected ...", a value of the wrong type with the JSON reader's type error. Null is none for
  // the optional members.
  static LogLineJson from_json(const json::Value& value);
  friend bool operator==(const LogLineJson&, const LogLineJson&) = default;
};

}  // namespace quorva::events::log_lines

#pragma once
// Structured logging on top of spdlog.
//
// Every record has a level and a target: the emitting module's path ("cmd_util::env",
// "common::errors"). The filter has a default level and per-target overrides; a target matches an
// override when it equals it or starts with it followed by "::".
//
// Logging spans: a span is a set of fields that every record emitted inside it carries. The
// current span is per thread; `current_span()` captures it so that spawned tasks and threads can
// run inside the span of their spawner (`SpanGuard`).
#include <fmt/format.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorva::log {

enum class Level { error = 0, warn = 1, info = 2, debug = 3, trace = 4 };

std::string_view level_name(Level level);

// One field of a span: name and display value.
using Field = std::pair<std::string, std::string>;

class Span {
 public:
  Span(std::string name, std::vector<Field> fields, std::shared_ptr<const Span> parent)
      : name_(std::move(name)), fields_(std::move(fields)), parent_(std::move(parent)) {}
  const std::string& name() const { return name_; }
  const std::vector<Field>& fields() const { return fields_; }
  const std::shared_ptr<const Span>& parent() const { return parent_; }

 private:
  std::string name_;
  std::vector<Field> fields_;
  std::shared_ptr<const Span> parent_;
};

using SpanRef = std::shared_ptr<const Span>;

// The span current on this thread (null when none).
SpanRef current_span();

// Makes `span` current on this thread for the guard's lifetime, restoring the previous one after.
class SpanGuard {
 public:
  explicit SpanGuard(SpanRef span);
  ~SpanGuard();
  SpanGuard(const SpanGuard&) = delete;
  SpanGuard& operator=(const SpanGuard&) = delete;

 private:
  SpanRef previous_;
};

// A new span, child of the current one.
SpanRef make_span(std::string name, std::vector<Field> fields = {});

struct Record {
  Level level;
  std::string target;
  std::string message;
  // Fields of the enclosing spans, outermost span first.
  std::vector<Field> fields;
};

bool enabled(Level level, std::string_view target);
void emit(Level level, std::string_view target, std::string message);

// Sets the default level and clears the per-target overrides.
void set_default_level(Level level);
void set_target_level(std::string target, Level level);

template <typename... Args>
void error(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  if (enabled(Level::error, target)) emit(Level::error, target, fmt::format(f, std::forward<Args>(args)...));
}
template <typename... Args>
void warn(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  if (enabled(Level::warn, target)) emit(Level::warn, target, fmt::format(f, std::forward<Args>(args)...));
}
template <typename... Args>
void info(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  if (enabled(Level::info, target)) emit(Level::info, target, fmt::format(f, std::forward<Args>(args)...));
}
template <typename... Args>
void debug(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  if (enabled(Level::debug, target)) emit(Level::debug, target, fmt::format(f, std::forward<Args>(args)...));
}
template <typename... Args>
void trace(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  if (enabled(Level::trace, target)) emit(Level::trace, target, fmt::format(f, std::forward<Args>(args)...));
}

// A sink that receives every record that passes the filter, in addition to the console output.
using Sink = std::function<void(const Record&)>;
// Returns an id for remove_sink.
int add_sink(Sink sink);
void remove_sink(int id);

// Captures records for tests. While one exists, every level is enabled for capture purposes (the
// filter still governs console output).
class CapturedLogs {
 public:
  CapturedLogs();
  ~CapturedLogs();
  CapturedLogs(const CapturedLogs&) = delete;
  CapturedLogs& operator=(const CapturedLogs&) = delete;

  std::vector<Record> records() const;
  // Whether some record's message contains `needle`.
  bool contains(std::string_view needle) const;
  bool contains(Level level, std::string_view needle) const;
  void clear();

 private:
  mutable std::mutex mu_;
  std::vector<Record> records_;
  int sink_id_;
};

}  // namespace quorva::log

#include "base/log/log.h"

#include "base/log/escape.h"

#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <shared_mutex>
#include <thread>

namespace quorva::log {
namespace {

thread_local SpanRef t_current_span;

struct State {
  std::shared_mutex mu;
  Level default_level = Level::info;
  std::map<std::string, Level, std::less<>> overrides;
  std::map<int, Sink> sinks;
  // The sinks as `emit` calls them, remade on every change: every log line takes this one
  // reference instead of copying each sink.
  std::shared_ptr<const std::vector<Sink>> sink_list = std::make_shared<std::vector<Sink>>();
  // The lists replaced since, while a line being written may still hold them: a removed sink is
  // called by none of them once `remove_sink` returns.
  std::vector<std::weak_ptr<const std::vector<Sink>>> retired_lists;
  int next_sink = 1;
  std::atomic<int> capturers{0};
  // The most verbose level of the default and every override: a line above it is off for every
  // target, which `enabled` answers without the lock (debug and trace lines on hot paths).
  std::atomic<int> max_level{static_cast<int>(Level::info)};
  std::shared_ptr<spdlog::logger> console = spdlog::stderr_color_mt("quorva");
};

State& state() {
  static State* s = new State();  // never destroyed: logging may run during static teardown
  return *s;
}

spdlog::level::level_enum to_spdlog(Level level) {
  switch (level) {
    case Level::error: return spdlog::level::err;
    case Level::warn: return spdlog::level::warn;
    case Level::info: return spdlog::level::info;
    case Level::debug: return spdlog::level::debug;
    case Level::trace: return spdlog::level::trace;
  }
  return spdlog::level::info;
}

Level level_for(State& s, std::string_view target) {
  // Longest matching override wins.
  Level result = s.default_level;
  size_t best = 0;
  for (const auto& [prefix, level] : s.overrides) {
    if (prefix.size() < best || prefix.size() > target.size()) continue;
    if (target.compare(0, prefix.size(), prefix) != 0) continue;
    if (target.size() != prefix.size() && target.substr(prefix.size(), 2) != "::") continue;
    best = prefix.size();
    result = level;
  }
  return result;
}

// Under the unique lock.
void publish_sinks(State& s) {
  auto list = std::make_shared<std::vector<Sink>>();
  for (const auto& [id, sink] : s.sinks) list->push_back(sink);
  std::erase_if(s.retired_lists, [](const auto& old) { return old.expired(); });
  s.retired_lists.emplace_back(s.sink_list);
  s.sink_list = std::move(list);
}

// Under the unique lock.
void publish_max_level(State& s) {
  int max = static_cast<int>(s.default_level);
  for (const auto& [prefix, level] : s.overrides) max = std::max(max, static_cast<int>(level));
  s.max_level.store(max, std::memory_order_relaxed);
}

bool console_enabled(State& s, Level level, std::string_view target) {
  return static_cast<int>(level) <= static_cast<int>(level_for(s, target));
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::error: return "ERROR";
    case Level::warn: return "WARN";
    case Level::info: return "INFO";
    case Level::debug: return "DEBUG";
    case Level::trace: return "TRACE";
  }
  return "INFO";
}

SpanRef current_span() { return t_current_span; }

SpanGuard::SpanGuard(SpanRef span) : previous_(std::move(t_current_span)) {
  t_current_span = std::move(span);
}
SpanGuard::~SpanGuard() { t_current_span = std::move(previous_); }

SpanRef make_span(std::string name, std::vector<Field> fields) {
  return std::make_shared<const Span>(std::move(name), std::move(fields), t_current_span);
}

bool enabled(Level level, std::string_view target) {
  State& s = state();
  if (s.capturers.load(std::memory_order_relaxed) > 0) return true;
  if (static_cast<int>(level) > s.max_level.load(std::memory_order_relaxed)) return false;
  std::shared_lock lock(s.mu);
  return console_enabled(s, level, target);
}

void emit(Level level, std::string_view target, std::string message) {
  State& s = state();
  Record record{level, std::string(target), std::move(message), {}};
  std::vector<const Span*> spans;
  for (const Span* span = t_current_span.get(); span; span = span->parent().get()) spans.push_back(span);
  for (auto it = spans.rbegin(); it != spans.rend(); ++it) {
    for (const auto& field : (*it)->fields()) record.fields.push_back(field);
  }
  std::shared_ptr<const std::vector<Sink>> sinks;
  bool to_console;
  {
    std::shared_lock lock(s.mu);
    to_console = console_enabled(s, level, target);
    sinks = s.sink_list;
  }
  if (to_console) {
    // The console is an operator's terminal: client text in a message or field must not reach
    // it as control sequences.
    std::string fields;
    for (const auto& [k, v] : record.fields) {
      fields += fmt::format(" {}={}", k, needs_escaping(v) ? escape_control_characters(v) : v);
    }
    if (needs_escaping(record.message)) {
      s.console->log(to_spdlog(level), "{}{}: {}", record.target, fields,
                     escape_control_characters(record.message));
    } else {
      s.console->log(to_spdlog(level), "{}{}: {}", record.target, fields, record.message);
    }
  }
  for (const auto& sink : *sinks) sink(record);
}

void set_default_level(Level level) {
  State& s = state();
  std::unique_lock lock(s.mu);
  s.default_level = level;
  s.overrides.clear();
  publish_max_level(s);
  s.console->set_level(spdlog::level::trace);
}

void set_target_level(std::string target, Level level) {
  State& s = state();
  std::unique_lock lock(s.mu);
  s.overrides[std::move(target)] = level;
  publish_max_level(s);
  s.console->set_level(spdlog::level::trace);
}

int add_sink(Sink sink) {
  State& s = state();
  std::unique_lock lock(s.mu);
  int id = s.next_sink++;
  s.sinks.emplace(id, std::move(sink));
  publish_sinks(s);
  return id;
}

void remove_sink(int id) {
  State& s = state();
  std::vector<std::weak_ptr<const std::vector<Sink>>> before;
  {
    std::unique_lock lock(s.mu);
    s.sinks.erase(id);
    publish_sinks(s);
    before = s.retired_lists;
  }
  // A line that took an earlier list may still be calling the removed sink, whose owner goes
  // once this returns: wait for those lines (new ones take the new list).
  for (const auto& old : before) {
    while (!old.expired()) std::this_thread::yield();
  }
}

CapturedLogs::CapturedLogs() {
  sink_id_ = add_sink([this](const Record& r) {
    std::lock_guard lock(mu_);
    records_.push_back(r);
  });
  state().capturers.fetch_add(1);
}

CapturedLogs::~CapturedLogs() {
  state().capturers.fetch_sub(1);
  remove_sink(sink_id_);
}

std::vector<Record> CapturedLogs::records() const {
  std::lock_guard lock(mu_);
  return records_;
}

bool CapturedLogs::contains(std::string_view needle) const {
  std::lock_guard lock(mu_);
  for (const auto& r : records_) {
    if (r.message.find(needle) != std::string::npos) return true;
  }
  return false;
}

bool CapturedLogs::contains(Level level, std::string_view needle) const {
  std::lock_guard lock(mu_);
  for (const auto& r : records_) {
    if (r.level == level && r.message.find(needle) != std::string::npos) return true;
  }
  return false;
}

void CapturedLogs::clear() {
  std::lock_guard lock(mu_);
  records_.clear();
}

}  // namespace quorva::log

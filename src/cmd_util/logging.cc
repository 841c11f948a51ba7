#include "cmd_util/logging.h"

#include <fcntl.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "base/error/panic.h"
#include "base/json/json.h"
#include "base/log/escape.h"
#include "cmd_util/env.h"

namespace quorva::cmd_util::logging {
namespace {

std::optional<int> parse_level(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lower == "off") return Filter::kOff;
  if (lower == "error") return static_cast<int>(log::Level::error);
  if (lower == "warn") return static_cast<int>(log::Level::warn);
  if (lower == "info") return static_cast<int>(log::Level::info);
  if (lower == "debug") return static_cast<int>(log::Level::debug);
  if (lower == "trace") return static_cast<int>(log::Level::trace);
  return std::nullopt;
}

bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  for (char c : t) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_' || c == ':' || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

// Applies one directive; false when it is invalid. Empty directives are ignored.
bool apply_directive(Filter& filter, std::string_view d) {
  while (!d.empty() && d.front() == ' ') d.remove_prefix(1);
  while (!d.empty() && d.back() == ' ') d.remove_suffix(1);
  if (d.empty()) return true;
  size_t eq = d.find('=');
  if (eq == std::string_view::npos) {
    if (auto level = parse_level(d)) {
      filter.add_bare(*level);
      return true;
    }
    if (!valid_target(d)) return false;
    filter.add_target(std::string(d), static_cast<int>(log::Level::trace));
    return true;
  }
  std::string_view target = d.substr(0, eq);
  auto level = parse_level(d.substr(eq + 1));
  if (!level || !valid_target(target)) return false;
  filter.add_target(std::string(target), *level);
  return true;
}

template <typename F>
void for_each_directive(std::string_view text, F&& f) {
  size_t start = 0;
  while (true) {
    size_t comma = text.find(',', start);
    f(text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (comma == std::string_view::npos) return;
    start = comma + 1;
  }
}

bool target_matches(std::string_view prefix, std::string_view target) {
  if (target.size() < prefix.size() || target.compare(0, prefix.size(), prefix) != 0) return false;
  return target.size() == prefix.size() || target.substr(prefix.size(), 2) == "::";
}

std::string timestamp(std::chrono::system_clock::time_point now) {
  auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(micros / 1'000'000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900,
                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                     micros % 1'000'000);
}

std::string level_text(log::Level level, bool colour) {
  std::string name = fmt::format("{:>5}", log::level_name(level));
  if (!colour) return name;
  const char* code = "";
  switch (level) {
    case log::Level::error: code = "31"; break;
    case log::Level::warn: code = "33"; break;
    case log::Level::info: code = "32"; break;
    case log::Level::debug: code = "34"; break;
    case log::Level::trace: code = "35"; break;
  }
  return fmt::format("\x1b[{}m{}\x1b[0m", code, name);
}

std::string dimmed(std::string_view text, bool colour) {
  return colour ? fmt::format("\x1b[2m{}\x1b[0m", text) : std::string(text);
}

// The open spans of this thread, outermost first.
std::vector<const log::Span*> open_spans(const log::SpanRef& current) {
  std::vector<const log::Span*> spans;
  for (const log::Span* s = current.get(); s; s = s->parent().get()) spans.push_back(s);
  return {spans.rbegin(), spans.rend()};
}

void write_span_object(json::Writer& w, const log::Span& span) {
  w.begin_object();
  for (const auto& [k, v] : span.fields()) w.key(k).string(v);
  w.key("name").string(span.name());
  w.end_object();
}

// ---- Breadcrumbs.
struct Trail {
  std::mutex mu;
  std::deque<Breadcrumb> crumbs;
};
Trail& trail() {
  static Trail* t = new Trail();
  return *t;
}

// ---- Trace file.
std::string exe_name() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof(buf));
  if (n <= 0 || static_cast<size_t>(n) >= sizeof(buf)) QUORVA_PANIC("Couldn't find exe name");
  std::string_view path(buf, static_cast<size_t>(n));
  size_t slash = path.rfind('/');
  std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (last.empty()) QUORVA_PANIC("Path was empty");
  if (!env::is_valid_utf8(last)) QUORVA_PANIC("Not valid unicode");
  return std::string(last);
}

// Opens the trace file for writing: never through a symbolic link, created 0600, and an existing
// file is reused only when it is a regular file of this user with one link (so that a planted
// hard link cannot make the server truncate another file); then truncated.
int open_trace_file(const std::string& name) {
  int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 ||
      st.st_uid != ::geteuid() || ::fchmod(fd, 0600) != 0 || ::ftruncate(fd, 0) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

struct TraceFileSetting {
  bool enabled = false;
  std::string name;
  int fd = -1;
};

// Computed once per process.
const TraceFileSetting& trace_file_setting() {
  static const TraceFileSetting* setting = [] {
    auto* s = new TraceFileSetting();
    if (env::lookup("QUORVA_TRACE_FILE").state != env::Lookup::State::present) return s;
    s->enabled = true;
    s->name = trace_file_name();
    s->fd = open_trace_file(s->name);
    if (s->fd < 0) QUORVA_PANIC(fmt::format("Could not create file {}", s->name));
    return s;
  }();
  return *setting;
}

std::atomic<bool> g_installed{false};

}  // namespace

// ---- Filter.

std::optional<Filter> Filter::parse_strict(std::string_view text) {
  Filter f;
  bool ok = true;
  for_each_directive(text, [&](std::string_view d) { ok = apply_directive(f, d) && ok; });
  if (!ok) return std::nullopt;
  return f;
}

Filter Filter::parse_lenient(std::string_view text) {
  Filter f;
  for_each_directive(text, [&](std::string_view d) { (void)apply_directive(f, d); });
  return f;
}

Filter Filter::level(log::Level level) {
  Filter f;
  f.add_bare(static_cast<int>(level));
  return f;
}

void Filter::add_target(std::string target, int max_level) {
  for (auto& [t, l] : targets_) {
    if (t == target) {
      l = max_level;
      return;
    }
  }
  targets_.emplace_back(std::move(target), max_level);
}

int Filter::max_for(std::string_view target) const {
  int result = default_max_;
  size_t best = 0;
  bool found = false;
  for (const auto& [prefix, level] : targets_) {
    if (!target_matches(prefix, target)) continue;
    if (found && prefix.size() < best) continue;
    best = prefix.size();
    found = true;
    result = level;
  }
  return result;
}

bool Filter::enabled(log::Level level, std::string_view target) const {
  return static_cast<int>(level) <= max_for(target);
}

ConsoleFormat console_format_from(std::optional<std::string_view> log_format) {
  if (log_format == "pretty") return ConsoleFormat::pretty;
  if (log_format == "json") return ConsoleFormat::json;
  return ConsoleFormat::compact;
}

// ---- Formats.

namespace {

// Messages and field values carry client text (function paths, names, arguments): what reaches
// a terminal or the trace file has its control characters escaped. The JSON form escapes them
// itself.
std::string shown(std::string_view text) {
  return log::needs_escaping(text) ? log::escape_control_characters(text) : std::string(text);
}

}  // namespace

std::string format_line(const log::Record& record, ConsoleFormat format, bool colour,
                        std::chrono::system_clock::time_point now) {
  log::SpanRef current = log::current_span();
  std::vector<const log::Span*> spans = open_spans(current);
  switch (format) {
    case ConsoleFormat::compact: {
      std::string line = fmt::format("{} {} {}{} {}", dimmed(timestamp(now), colour),
                                     level_text(record.level, colour), record.target,
                                     dimmed(":", colour), shown(record.message));
      for (const auto& [k, v] : record.fields) line += fmt::format(" {}={}", k, shown(v));
      return line + "\n";
    }
    case ConsoleFormat::pretty: {
      std::string out = fmt::format("  {} {} {}: {}\n", dimmed(timestamp(now), colour),
                                    level_text(record.level, colour), record.target,
                                    shown(record.message));
      for (auto it = spans.rbegin(); it != spans.rend(); ++it) {
        out += fmt::format("    {} {}", dimmed("in", colour), (*it)->name());
        for (size_t i = 0; i < (*it)->fields().size(); i++) {
          const auto& [k, v] = (*it)->fields()[i];
          out += fmt::format("{}{}: {}", i == 0 ? " with " : ", ", k, shown(v));
        }
        out += "\n";
      }
      return out + "\n";
    }
    case ConsoleFormat::json: {
      std::string out;
      json::Writer w(out);
      w.begin_object();
      w.key("timestamp").string(timestamp(now));
      w.key("level").string(log::level_name(record.level));
      w.key("fields").begin_object().key("message").string(record.message).end_object();
      w.key("target").string(record.target);
      if (!spans.empty()) {
        w.key("span");
        write_span_object(w, *spans.back());
        w.key("spans").begin_array();
        for (const log::Span* s : spans) write_span_object(w, *s);
        w.end_array();
      }
      w.end_object();
      return out + "\n";
    }
  }
  return record.message + "\n";
}

std::string format_full_line(const log::Record& record, bool colour,
                             std::chrono::system_clock::time_point now) {
  std::string spans;
  for (const log::Span* s : open_spans(log::current_span())) {
    spans += s->name();
    if (!s->fields().empty()) {
      spans += "{";
      for (size_t i = 0; i < s->fields().size(); i++) {
        spans += fmt::format("{}{}={}", i == 0 ? "" : " ", s->fields()[i].first,
                             shown(s->fields()[i].second));
      }
      spans += "}";
    }
    spans += ":";
  }
  return fmt::format("{} {} {}{}{} {}\n", dimmed(timestamp(now), colour),
                     level_text(record.level, colour), spans.empty() ? "" : spans + " ",
                     record.target, dimmed(":", colour), shown(record.message));
}

// ---- Breadcrumbs.

std::vector<Breadcrumb> recent_breadcrumbs() {
  Trail& t = trail();
  std::lock_guard lock(t.mu);
  return {t.crumbs.begin(), t.crumbs.end()};
}

void clear_breadcrumbs() {
  Trail& t = trail();
  std::lock_guard lock(t.mu);
  t.crumbs.clear();
}

// ---- Trace-file writer.

struct TraceFileGuard::Writer {
  int fd;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> queue;
  bool stopping = false;
  std::atomic<uint64_t> dropped{0};
  std::thread thread;

  explicit Writer(int file) : fd(file) {
    thread = std::thread([this] { run(); });
  }

  void push(std::string line) {
    {
      std::lock_guard lock(mu);
      if (stopping) return;
      if (queue.size() >= kTraceFileQueueLines) {
        dropped.fetch_add(1, std::memory_order_relaxed);
        return;
      }
      queue.push_back(std::move(line));
    }
    cv.notify_one();
  }

  void run() {
    std::unique_lock lock(mu);
    while (true) {
      cv.wait(lock, [&] { return stopping || !queue.empty(); });
      std::deque<std::string> batch;
      batch.swap(queue);
      bool stop = stopping;
      lock.unlock();
      for (const auto& line : batch) {
        size_t off = 0;
        while (off < line.size()) {
          ssize_t n = ::write(fd, line.data() + off, line.size() - off);
          if (n <= 0) break;  // a failing file loses lines, never the process
          off += static_cast<size_t>(n);
        }
      }
      lock.lock();
      if (stop && queue.empty()) return;
    }
  }

  void stop() {
    {
      std::lock_guard lock(mu);
      if (stopping) return;
      stopping = true;
    }
    cv.notify_one();
    thread.join();
    ::fsync(fd);
  }
};

TraceFileGuard::TraceFileGuard(std::shared_ptr<Writer> writer) : writer_(std::move(writer)) {}

TraceFileGuard::~TraceFileGuard() { writer_->stop(); }

uint64_t TraceFileGuard::dropped() const { return writer_->dropped.load(); }

std::string trace_file_name() { return exe_name() + ".log"; }

// ---- Installation.

namespace {

std::unique_ptr<TraceFileGuard> install(log::Level console_default) {
  if (g_installed.exchange(true)) QUORVA_PANIC("failed to set global default subscriber");

  // 1-3: the console. Colour codes only reach a terminal: standard error sent to a file or a pipe
  // gets plain lines, as other loggers do.
  const bool console_colour =
      env::lookup("NO_COLOR").state == env::Lookup::State::absent && ::isatty(STDERR_FILENO) == 1;
  env::Lookup format_var = env::lookup("LOG_FORMAT");
  std::optional<std::string_view> format_text;
  if (format_var.state == env::Lookup::State::present) format_text = format_var.value;
  const ConsoleFormat format = console_format_from(format_text);
  env::Lookup filter_var = env::lookup(kLogFilterVar);
  std::optional<Filter> console_filter;
  if (filter_var.state == env::Lookup::State::present)
    console_filter = Filter::parse_strict(filter_var.value);
  if (!console_filter) console_filter = Filter::level(console_default);

  // 4: breadcrumbs take INFO and above.
  const Filter breadcrumb_filter = Filter::level(log::Level::info);

  // 5: the trace file.
  const TraceFileSetting& setting = trace_file_setting();
  std::shared_ptr<TraceFileGuard::Writer> writer;
  std::optional<Filter> file_filter;
  if (setting.enabled) {
    writer = std::make_shared<TraceFileGuard::Writer>(setting.fd);
    file_filter = Filter::parse_lenient(
        filter_var.state == env::Lookup::State::present ? std::string_view(filter_var.value) : "");
    file_filter->add_bare(static_cast<int>(log::Level::info));
    file_filter->add_target("common::errors", static_cast<int>(log::Level::debug));
  }

  // 6: the facade lets through what any layer wants; each layer filters for itself.
  auto union_max = [&](std::string_view target) {
    int m = std::max(console_filter->max_for(target), breadcrumb_filter.max_for(target));
    if (file_filter) m = std::max(m, file_filter->max_for(target));
    return static_cast<log::Level>(std::max(m, 0));
  };
  log::set_default_level(union_max("\x01"));  // a target no directive names
  std::vector<std::string> prefixes;
  for (const auto& [t, l] : console_filter->targets()) prefixes.push_back(t);
  if (file_filter)
    for (const auto& [t, l] : file_filter->targets()) prefixes.push_back(t);
  for (const auto& p : prefixes) log::set_target_level(p, union_max(p));
  // The facade's own console output gives way to the console layer below.
  if (auto own = spdlog::get("quorva")) own->set_level(spdlog::level::off);

  auto console_mu = std::make_shared<std::mutex>();
  log::add_sink([filter = *console_filter, format, console_colour,
                 console_mu](const log::Record& r) {
    if (!filter.enabled(r.level, r.target)) return;
    std::string line = format_line(r, format, console_colour, std::chrono::system_clock::now());
    // One write() of a whole line is not interleaved with another thread's (a file's offset, a
    // pipe up to PIPE_BUF, a terminal), so lines written at once take no lock: every request's
    // access line comes here. Only the rest of a short write is written under the lock.
    ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
    if (n < 0 || static_cast<size_t>(n) == line.size()) return;
    std::lock_guard lock(*console_mu);
    size_t off = static_cast<size_t>(n);
    while (off < line.size()) {
      n = ::write(STDERR_FILENO, line.data() + off, line.size() - off);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
  });
  log::add_sink([breadcrumb_filter](const log::Record& r) {
    if (!breadcrumb_filter.enabled(r.level, r.target)) return;
    Trail& t = trail();
    // Made before the lock and dropped after it: the lock covers the list alone.
    Breadcrumb crumb{r.level, r.target, r.message, std::chrono::system_clock::now()};
    std::optional<Breadcrumb> oldest;
    std::lock_guard lock(t.mu);
    t.crumbs.push_back(std::move(crumb));
    if (t.crumbs.size() > kMaxBreadcrumbs) {
      oldest.emplace(std::move(t.crumbs.front()));
      t.crumbs.pop_front();
    }
  });
  if (!writer) return nullptr;
  // The trace file is no terminal: its lines carry no colour codes.
  log::add_sink([filter = *file_filter, writer](const log::Record& r) {
    if (!filter.enabled(r.level, r.target)) return;
    writer->push(format_full_line(r, /*colour=*/false, std::chrono::system_clock::now()));
  });
  return std::make_unique<TraceFileGuard>(std::move(writer));
}

}  // namespace

std::unique_ptr<TraceFileGuard> config_service() { return install(log::Level::info); }
std::unique_ptr<TraceFileGuard> config_tool() { return install(log::Level::error); }

}  // namespace quorva::cmd_util::logging

#pragma once
// The span collector: trace spans (trees of timed, named operations), the per-thread current local
// parent, and where finished traces go.
//
// A `Span` is either real (a name, a context, a parent span id, a start time and properties) or
// the no-op span, which records nothing; every span opened beneath a no-op span is a no-op too.
// A real span belongs to a trace that is either collected (its spans are kept and reported to the
// `SpanReporter` when the root ends) or not (the span carries its context so that it can be passed
// on, but nothing of it is reported). Spans end when they are destroyed.
//
// Ids, trace ids and times come from the collector's sources (`set_span_sources`), which the
// runtime installs at start-up; until then an OS-seeded generator and the system clock serve.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quorva::common::tracing {

struct TraceId {
  uint64_t high = 0;
  uint64_t low = 0;
  bool is_zero() const { return high == 0 && low == 0; }
  friend bool operator==(const TraceId&, const TraceId&) = default;
};

struct SpanContext {
  TraceId trace_id;
  uint64_t span_id = 0;
  bool sampled = false;
  friend bool operator==(const SpanContext&, const SpanContext&) = default;
};

// A point in time within a span, with properties (for example "isolate_out_of_memory").
struct SpanEvent {
  std::string name;
  std::chrono::nanoseconds at_unix;
  std::vector<std::pair<std::string, std::string>> properties;
};

// One finished span of a collected trace.
struct SpanRecord {
  std::string name;
  TraceId trace_id;
  uint64_t span_id = 0;
  uint64_t parent_span_id = 0;  // 0 for a root without a remote parent
  std::chrono::nanoseconds begin_unix;
  std::chrono::nanoseconds duration;
  std::vector<std::pair<std::string, std::string>> properties;
  std::vector<SpanEvent> events;
};

// Receives every collected trace, all its spans at once, when its root span ends.
class SpanReporter {
 public:
  virtual ~SpanReporter() = default;
  virtual void report(std::vector<SpanRecord> spans) = 0;
};
// Null drops collected traces.
void set_span_reporter(std::shared_ptr<SpanReporter> reporter);

struct SpanSources {
  std::function<uint64_t()> random;                  // span ids and trace ids
  std::function<std::chrono::nanoseconds()> now;     // wall clock, since the Unix epoch
};
// Empty members keep the current source.
void set_span_sources(SpanSources sources);

namespace detail {
struct SpanState;
}

class Span {
 public:
  // The no-op span.
  Span();
  Span(Span&& other) noexcept;
  Span& operator=(Span&& other) noexcept;
  Span(const Span&) = delete;
  Span& operator=(const Span&) = delete;
  ~Span();

  // A root span of a new trace with a fresh trace id, collected, sampled.
  static Span new_root(std::string name);
  // A root span that continues a trace from elsewhere: its trace id is `trace_id` and its parent
  // the remote span `parent_span_id`. Collected only when `sampled`.
  static Span continue_root(std::string name, TraceId trace_id, uint64_t parent_span_id,
                            bool sampled);
  // A child of the current local parent of this thread; the no-op span when there is none.
  static Span enter_with_local_parent(std::string name);
  // A child of `parent`, whatever this thread's current local parent is (the no-op span beneath
  // the no-op span): for work that resumed on another thread than it began on.
  static Span enter_with_parent(const Span& parent, std::string name);

  bool is_noop() const { return state_ == nullptr; }
  // The context, for a real span.
  std::optional<SpanContext> context() const;
  // Whether this span's trace is collected.
  bool collected() const;
  void add_property(std::string key, std::string value);

  // Ends the span now (destroying it does the same).
  void end();

 private:
  friend class LocalParentGuard;
  explicit Span(std::unique_ptr<detail::SpanState> state);
  std::unique_ptr<detail::SpanState> state_;
};

// Makes `span` the current local parent of this thread for the guard's lifetime (a no-op span
// makes "no parent" current). The span must outlive the guard.
class LocalParentGuard {
 public:
  explicit LocalParentGuard(const Span& span);
  ~LocalParentGuard();
  LocalParentGuard(const LocalParentGuard&) = delete;
  LocalParentGuard& operator=(const LocalParentGuard&) = delete;

 private:
  const detail::SpanState* previous_;
};

// Calls `start` (which must not suspend) with `parent` as this thread's current local parent and
// returns what it returns: an operation that opens its span when it is called, rather than when
// it is first resumed, so becomes a child of `parent` whichever thread the caller resumed on.
template <typename F>
decltype(auto) start_under(const Span& parent, F&& start) {
  LocalParentGuard guard(parent);
  return std::forward<F>(start)();
}

// The context of this thread's current local parent, if any.
std::optional<SpanContext> current_local_parent_context();

// Adds an event named `name`, stamped now, to this thread's current local parent; nothing when
// the thread has none (or it is the no-op span).
void trace_event(std::string name, std::vector<std::pair<std::string, std::string>> properties = {});

}  // namespace quorva::common::tracing

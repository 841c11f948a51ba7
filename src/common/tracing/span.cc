#include "common/tracing/span.h"

#include <mutex>
#include <random>
#include <shared_mutex>

namespace quorva::common::tracing {

namespace detail {

// The spans of one collected trace, gathered until its root ends.
struct TraceBuffer {
  std::mutex mu;
  std::vector<SpanRecord> records;
};

struct SpanState {
  std::string name;
  SpanContext context;
  uint64_t parent_span_id = 0;
  std::chrono::nanoseconds begin_unix{0};
  std::vector<std::pair<std::string, std::string>> properties;
  std::shared_ptr<TraceBuffer> trace;  // null when the trace is not collected
  bool is_root = false;
  // Added through the thread's local parent pointer, which is read-only; only that thread adds.
  mutable std::vector<SpanEvent> events;
};

}  // namespace detail

namespace {

using detail::SpanState;
using detail::TraceBuffer;

thread_local const SpanState* t_local_parent = nullptr;

uint64_t os_seeded_random() {
  thread_local std::mt19937_64 generator([] {
    std::random_device device;
    return (static_cast<uint64_t>(device()) << 32) ^ device();
  }());
  return generator();
}

struct Collector {
  std::shared_mutex mu;
  std::shared_ptr<SpanReporter> reporter;
  std::function<uint64_t()> random = &os_seeded_random;
  std::function<std::chrono::nanoseconds()> now = [] {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::system_clock::now().time_since_epoch());
  };
};

Collector& collector() {
  static Collector* c = new Collector();  // spans may end during static teardown
  return *c;
}

uint64_t random_u64() {
  Collector& c = collector();
  std::shared_lock lock(c.mu);
  return c.random();
}

uint64_t nonzero_id() {
  uint64_t id;
  do id = random_u64();
  while (id == 0);
  return id;
}

std::chrono::nanoseconds now() {
  Collector& c = collector();
  std::shared_lock lock(c.mu);
  return c.now();
}

std::unique_ptr<SpanState> make_state(std::string name, SpanContext context, uint64_t parent,
                                      std::shared_ptr<TraceBuffer> trace, bool is_root) {
  auto s = std::make_unique<SpanState>();
  s->name = std::move(name);
  s->context = context;
  s->parent_span_id = parent;
  s->begin_unix = now();
  s->trace = std::move(trace);
  s->is_root = is_root;
  return s;
}

}  // namespace

void set_span_reporter(std::shared_ptr<SpanReporter> reporter) {
  Collector& c = collector();
  std::unique_lock lock(c.mu);
  c.reporter = std::move(reporter);
}

void set_span_sources(SpanSources sources) {
  Collector& c = collector();
  std::unique_lock lock(c.mu);
  if (sources.random) c.random = std::move(sources.random);
  if (sources.now) c.now = std::move(sources.now);
}

Span::Span() = default;
Span::Span(Span&& other) noexcept = default;
Span::Span(std::unique_ptr<detail::SpanState> state) : state_(std::move(state)) {}

Span& Span::operator=(Span&& other) noexcept {
  if (this != &other) {
    end();
    state_ = std::move(other.state_);
  }
  return *this;
}

Span::~Span() { end(); }

Span Span::new_root(std::string name) {
  TraceId trace{random_u64(), random_u64()};
  if (trace.is_zero()) trace.low = 1;
  SpanContext ctx{trace, nonzero_id(), true};
  return Span(make_state(std::move(name), ctx, 0, std::make_shared<TraceBuffer>(), true));
}

Span Span::continue_root(std::string name, TraceId trace_id, uint64_t parent_span_id,
                         bool sampled) {
  SpanContext ctx{trace_id, nonzero_id(), sampled};
  return Span(make_state(std::move(name), ctx, parent_span_id,
                         sampled ? std::make_shared<TraceBuffer>() : nullptr, true));
}

Span Span::enter_with_local_parent(std::string name) {
  const SpanState* parent = t_local_parent;
  if (parent == nullptr) return Span();
  SpanContext ctx{parent->context.trace_id, nonzero_id(), parent->context.sampled};
  return Span(make_state(std::move(name), ctx, parent->context.span_id, parent->trace, false));
}

Span Span::enter_with_parent(const Span& parent, std::string name) {
  LocalParentGuard guard(parent);
  return enter_with_local_parent(std::move(name));
}

std::optional<SpanContext> Span::context() const {
  if (!state_) return std::nullopt;
  return state_->context;
}

bool Span::collected() const { return state_ && state_->trace != nullptr; }

void Span::add_property(std::string key, std::string value) {
  if (state_) state_->properties.emplace_back(std::move(key), std::move(value));
}

void Span::end() {
  if (!state_) return;
  std::unique_ptr<SpanState> s = std::move(state_);
  if (!s->trace) return;
  SpanRecord record{std::move(s->name),       s->context.trace_id, s->context.span_id,
                    s->parent_span_id,        s->begin_unix,       now() - s->begin_unix,
                    std::move(s->properties), std::move(s->events)};
  std::vector<SpanRecord> finished;
  {
    std::lock_guard lock(s->trace->mu);
    s->trace->records.push_back(std::move(record));
    if (s->is_root) finished.swap(s->trace->records);
  }
  if (!s->is_root) return;
  std::shared_ptr<SpanReporter> reporter;
  {
    Collector& c = collector();
    std::shared_lock lock(c.mu);
    reporter = c.reporter;
  }
  if (reporter) reporter->report(std::move(finished));
}

LocalParentGuard::LocalParentGuard(const Span& span) : previous_(t_local_parent) {
  t_local_parent = span.state_.get();
}

LocalParentGuard::~LocalParentGuard() { t_local_parent = previous_; }

std::optional<SpanContext> current_local_parent_context() {
  if (t_local_parent == nullptr) return std::nullopt;
  return t_local_parent->context;
}

void trace_event(std::string name, std::vector<std::pair<std::string, std::string>> properties) {
  const SpanState* parent = t_local_parent;
  // Events of a trace that is not collected would never be seen.
  if (parent == nullptr || !parent->trace) return;
  parent->events.push_back(SpanEvent{std::move(name), now(), std::move(properties)});
}

}  // namespace quorva::common::tracing

#pragma once
// How the server takes part in tracing: the sampling decision for new root spans, passing a trace
// on as a W3C Trace Context `traceparent` text and continuing one from such a text, and
// `TraceIfPending`, which records a span around an operation only when the operation waits.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "common/tracing/span.h"

namespace quorva::common::tracing {

// The property every sampled root span carries.
inline constexpr std::string_view kInstanceNameProperty = "dev.quorva.instance_name";

// The fraction of root spans named `name` on instance `instance_name` that are recorded: the
// first rule of REQUEST_TRACE_SAMPLE_CONFIG that applies, 0.0 when none does.
double get_sampling_ratio(std::string_view instance_name, std::string_view name);

// The sampling decision for `fraction`: 1.0 samples without a draw; below it one uniform 64-bit
// draw from `rng` samples when it is below fraction x 2^64 (so 0.0 draws once and never samples).
// A fraction outside [0.0, 1.0] (or NaN) is brought into it first (NaN as 0.0).
bool sample(double fraction, const std::function<uint64_t()>& rng);

// A root span for `name` on `instance_name`: a new collected trace carrying the instance name
// property when sampled, else the no-op span. `rng` is the caller's generator (the runtime's).
Span get_sampled_span(std::string_view instance_name, std::string_view name,
                      const std::function<uint64_t()>& rng);
template <typename Rng>
  requires std::is_invocable_r_v<uint64_t, Rng&>
Span get_sampled_span(std::string_view instance_name, std::string_view name, Rng& rng) {
  return get_sampled_span(instance_name, name, std::function<uint64_t()>([&rng] { return rng(); }));
}

// "00-{trace id: 32 hex}-{span id: 16 hex}-{01 | 00}"
std::string encode_traceparent(const SpanContext& context);
// The trace id, parent span id and sampled flag of a `traceparent` text: exactly four fields
// split at "-", the first exactly "00", then hexadecimal numbers of at most 128, 64 and 8 bits
// (digits of either case, an optional "+", any number of leading zeros, never empty). Zero ids
// are refused. None for anything else.
std::optional<SpanContext> decode_traceparent(std::string_view text);

// A trace handed to other work or another process: the `traceparent` of the span current on the
// calling thread, or nothing.
struct EncodedSpan {
  std::optional<std::string> traceparent;

  static EncodedSpan from_parent();
  static EncodedSpan empty() { return {}; }
};

// A root span continuing `encoded_parent` (trusted: the server's own hand-offs), collected only
// when its sampled flag is set; the no-op span when it is absent or malformed.
Span initialize_root_from_parent(std::string_view name, const EncodedSpan& encoded_parent);

// The root span of a request from outside. With PROPAGATE_UPSTREAM_TRACES on and a valid client
// `traceparent`, the span continues the client's trace, but it is collected only when the client
// asked for it (sampled flag) and this server's own sampling for the route says yes as well: a
// client cannot have every request traced. Otherwise the same as get_sampled_span.
Span get_request_root_span(std::string_view instance_name, std::string_view name,
                           const std::optional<std::string>& traceparent,
                           const std::function<uint64_t()>& rng);

// Wraps a pollable operation `Op` (`std::optional<T> poll()`: the result when ready, nullopt while
// pending) so that a span named `name` covers it only when it has to wait. The span is opened,
// as a child of the thread's current local parent, after the first poll that returns pending (no
// parent: no span); it is the local parent during every later poll, and it ends when the
// operation completes or the wrapper is destroyed. An operation ready on its first poll leaves no
// span.
template <typename Op>
class TraceIfPending {
 public:
  TraceIfPending(Op op, const char* name) : op_(std::move(op)), name_(name) {}

  auto poll() -> decltype(std::declval<Op&>().poll()) {
    decltype(std::declval<Op&>().poll()) result;
    if (state_ == State::started) {
      LocalParentGuard guard(span_);
      result = op_.poll();
    } else {
      result = op_.poll();
    }
    if (result) {
      span_ = Span();
      state_ = State::finished;
      return result;
    }
    if (state_ == State::not_started) {
      span_ = Span::enter_with_local_parent(name_);
      state_ = State::started;
    }
    return result;
  }

  bool started() const { return state_ == State::started; }
  const Span& span() const { return span_; }

 private:
  enum class State { not_started, started, finished };
  Op op_;
  const char* name_;
  State state_ = State::not_started;
  Span span_;
};

}  // namespace quorva::common::tracing

#pragma once
// The monotonic clock that metric stamps, timers and the idle-series sweep read.
//
// Nothing in the metrics library calls a clock directly: it goes through a `Clock`. The process
// default reads std::chrono::steady_clock; the runtime may install its own, and tests hand a
// `ManualClock` to the metric or timer they build.
#include <atomic>
#include <chrono>
#include <cstdint>

namespace quorva::metrics {

class Clock {
 public:
  virtual ~Clock() = default;
  // Monotonic reading, from an arbitrary origin.
  virtual std::chrono::nanoseconds now() const = 0;
  // Milliseconds since the clock's anchor; never goes backwards, also across threads. This is the
  // last-update stamp of a series.
  virtual uint64_t now_millis() const = 0;
};

// steady_clock, anchored at its first reading.
class SteadyClock final : public Clock {
 public:
  std::chrono::nanoseconds now() const override;
  uint64_t now_millis() const override;

 private:
  mutable std::atomic<int64_t> anchor_ns_{-1};
  mutable std::atomic<uint64_t> last_millis_{0};
};

// A clock that moves only when told to; its anchor is its zero.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(std::chrono::nanoseconds start = std::chrono::nanoseconds(0))
      : ns_(start.count()) {}
  std::chrono::nanoseconds now() const override { return std::chrono::nanoseconds(ns_.load()); }
  uint64_t now_millis() const override { return static_cast<uint64_t>(ns_.load() / 1'000'000); }
  void advance(std::chrono::nanoseconds d) { ns_.fetch_add(d.count()); }
  void set(std::chrono::nanoseconds t) { ns_.store(t.count()); }

 private:
  std::atomic<int64_t> ns_;
};

// The clock used by metrics and timers built without an explicit one. Defaults to a process-wide
// SteadyClock. `set_default_clock` is meant for the runtime at start-up; the clock must live for
// the rest of the process. Metrics keep the clock they were built with.
const Clock& default_clock();
void set_default_clock(const Clock* clock);

}  // namespace quorva::metrics

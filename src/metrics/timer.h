#pragma once
// Timers that record elapsed seconds into a histogram when finished or destroyed, status timers
// that label the outcome, and progress counters that record unprocessed work when destroyed.
//
// A timer records exactly once, at its end. An exception propagating past it is an ordinary error
// return here and records like any other early exit (with the starting status for status timers);
// a fatal error (panic) ends the process without unwinding, so nothing records then.
#include <chrono>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "metrics/clock.h"
#include "metrics/label.h"
#include "metrics/registry.h"

namespace quorva::metrics {

// "1.5s", "12.5ms", "250µs", "42ns"
std::string format_duration(std::chrono::nanoseconds d);

class Timer {
 public:
  // Timer::new: a timer on a plain histogram, started now.
  explicit Timer(Histogram& histogram, const Clock& clock = default_clock());
  // Timer::new_with_labels: a timer on a labelled histogram vector, started now, no labels yet.
  static Timer with_labels(HistogramVec& histogram, const Clock& clock = default_clock());

  Timer(Timer&& other) noexcept;
  Timer& operator=(Timer&&) = delete;
  Timer(const Timer&) = delete;
  ~Timer();

  // Inserts the label into the set (an equal label stays single).
  void add_label(MetricLabel label);
  // Removes the label equal to `old_label` (key and value) and inserts `new_label`.
  void replace_label(const MetricLabel& old_label, MetricLabel new_label);
  const std::set<MetricLabel>& labels() const { return labels_; }

  std::chrono::nanoseconds elapsed() const;
  // Records now and returns the elapsed time measured just before recording.
  std::chrono::nanoseconds finish();

 private:
  Timer(Histogram* plain, HistogramVec* vec, const Clock& clock);
  void record(std::chrono::nanoseconds elapsed);

  Histogram* plain_;
  HistogramVec* vec_;
  const Clock* clock_;
  std::chrono::nanoseconds start_;
  std::set<MetricLabel> labels_;
  bool done_ = false;
};

// A timer on a labelled histogram vector with a "status" label: "error" unless finished.
class StatusTimer {
 public:
  explicit StatusTimer(HistogramVec& histogram, const Clock& clock = default_clock());
  void add_label(MetricLabel label) { timer_.add_label(std::move(label)); }
  void replace_label(const MetricLabel& o, MetricLabel n) { timer_.replace_label(o, std::move(n)); }
  std::chrono::nanoseconds elapsed() const { return timer_.elapsed(); }
  // status "success"
  std::chrono::nanoseconds finish() { return finish_with("success"); }
  // status "developer_error"
  std::chrono::nanoseconds finish_developer_error() { return finish_with("developer_error"); }
  std::chrono::nanoseconds finish_with(std::string_view status);

 private:
  Timer timer_;
};

// A timer on a labelled histogram vector with a "status" label: "canceled" unless finished.
class CancelableTimer {
 public:
  explicit CancelableTimer(HistogramVec& histogram, const Clock& clock = default_clock());
  void add_label(MetricLabel label) { timer_.add_label(std::move(label)); }
  std::chrono::nanoseconds elapsed() const { return timer_.elapsed(); }
  // status "success" (true) or "error" (false)
  std::chrono::nanoseconds finish(bool success);

 private:
  Timer timer_;
};

inline constexpr std::string_view kStatusLabel = "status";

// Records, when destroyed, how many of `total` announced items were never processed.
class ProgressCounter {
 public:
  ProgressCounter(CounterVec& counter, uint64_t total, std::vector<MetricLabel> labels);
  ProgressCounter(ProgressCounter&& other) noexcept;
  ProgressCounter(const ProgressCounter&) = delete;
  ~ProgressCounter();

  void add_processed(uint64_t n) { processed_ += n; }
  void set_processed(uint64_t n) { processed_ = n; }
  uint64_t processed() const { return processed_; }
  uint64_t total() const { return total_; }
  // Nothing is recorded once completed.
  void complete() { completed_ = true; }

 private:
  CounterVec* counter_;
  uint64_t total_;
  uint64_t processed_ = 0;
  bool completed_ = false;
  std::vector<MetricLabel> labels_;
};

}  // namespace quorva::metrics

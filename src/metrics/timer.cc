#include "metrics/timer.h"

#include <fmt/format.h>

#include "base/log/log.h"
#include "cmd_util/env.h"
#include "metrics/reporting.h"

namespace quorva::metrics {
namespace {

constexpr std::string_view kTarget = "metrics::timer";

// Whole seconds plus nanoseconds / 10^9.
double as_seconds(std::chrono::nanoseconds d) {
  auto ns = d.count();
  return static_cast<double>(ns / 1'000'000'000) + static_cast<double>(ns % 1'000'000'000) / 1e9;
}

std::string with_fraction(int64_t whole, int64_t frac, int digits, std::string_view unit) {
  std::string out = std::to_string(whole);
  if (frac != 0) {
    std::string f = fmt::format("{:0{}}", frac, digits);
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += "." + f;
  }
  return out + std::string(unit);
}

std::string label_set_debug(const std::set<MetricLabel>& labels) {
  std::string out = "{";
  bool first = true;
  for (const auto& l : labels) {
    if (!first) out += ", ";
    first = false;
    out += l.debug();
  }
  return out + "}";
}

}  // namespace

std::string format_duration(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  if (ns < 0) return "-" + format_duration(-d);
  if (ns >= 1'000'000'000) return with_fraction(ns / 1'000'000'000, ns % 1'000'000'000, 9, "s");
  if (ns >= 1'000'000) return with_fraction(ns / 1'000'000, ns % 1'000'000, 6, "ms");
  if (ns >= 1'000) return with_fraction(ns / 1'000, ns % 1'000, 3, "µs");
  return std::to_string(ns) + "ns";
}

Timer::Timer(Histogram* plain, HistogramVec* vec, const Clock& clock)
    : plain_(plain), vec_(vec), clock_(&clock), start_(clock.now()) {}

Timer::Timer(Histogram& histogram, const Clock& clock) : Timer(&histogram, nullptr, clock) {}

Timer Timer::with_labels(HistogramVec& histogram, const Clock& clock) {
  return Timer(nullptr, &histogram, clock);
}

Timer::Timer(Timer&& other) noexcept
    : plain_(other.plain_),
      vec_(other.vec_),
      clock_(other.clock_),
      start_(other.start_),
      labels_(std::move(other.labels_)),
      done_(other.done_) {
  other.done_ = true;
}

Timer::~Timer() {
  if (!done_) record(elapsed());
}

void Timer::add_label(MetricLabel label) { labels_.insert(std::move(label)); }

void Timer::replace_label(const MetricLabel& old_label, MetricLabel new_label) {
  labels_.erase(old_label);
  labels_.insert(std::move(new_label));
}

std::chrono::nanoseconds Timer::elapsed() const { return clock_->now() - start_; }

std::chrono::nanoseconds Timer::finish() {
  auto e = elapsed();
  if (!done_) record(e);
  return e;
}

void Timer::record(std::chrono::nanoseconds elapsed) {
  done_ = true;
  if (plain_ != nullptr) {
    if (log::enabled(log::Level::debug, kTarget)) {
      log::debug(kTarget, "{} for timer {}", format_duration(elapsed),
                 cmd_util::env::debug_str(get_desc(*plain_)));
    }
    log_distribution(*plain_, as_seconds(elapsed));
    return;
  }
  std::string name = vec_->name();
  if (log::enabled(log::Level::debug, kTarget)) {
    log::debug(kTarget, "{} for timer {} {}", format_duration(elapsed),
               cmd_util::env::debug_str(name), label_set_debug(labels_));
  }
  std::vector<MetricLabel> labels;
  labels.reserve(labels_.size());
  while (!labels_.empty()) labels.push_back(std::move(labels_.extract(labels_.begin()).value()));
  log_distribution_with_labels(*vec_, as_seconds(elapsed), std::move(labels));
}

StatusTimer::StatusTimer(HistogramVec& histogram, const Clock& clock)
    : timer_(Timer::with_labels(histogram, clock)) {
  timer_.add_label(MetricLabel(kStatusLabel, "error"));
}

std::chrono::nanoseconds StatusTimer::finish_with(std::string_view status) {
  timer_.replace_label(MetricLabel(kStatusLabel, "error"), MetricLabel(kStatusLabel, status));
  return timer_.finish();
}

CancelableTimer::CancelableTimer(HistogramVec& histogram, const Clock& clock)
    : timer_(Timer::with_labels(histogram, clock)) {
  timer_.add_label(MetricLabel(kStatusLabel, "canceled"));
}

std::chrono::nanoseconds CancelableTimer::finish(bool success) {
  timer_.replace_label(MetricLabel(kStatusLabel, "canceled"),
                       MetricLabel(kStatusLabel, success ? "success" : "error"));
  return timer_.finish();
}

ProgressCounter::ProgressCounter(CounterVec& counter, uint64_t total,
                                 std::vector<MetricLabel> labels)
    : counter_(&counter), total_(total), labels_(std::move(labels)) {}

ProgressCounter::ProgressCounter(ProgressCounter&& other) noexcept
    : counter_(other.counter_),
      total_(other.total_),
      processed_(other.processed_),
      completed_(other.completed_),
      labels_(std::move(other.labels_)) {
  other.counter_ = nullptr;
}

ProgressCounter::~ProgressCounter() {
  if (counter_ == nullptr || completed_ || processed_ >= total_) return;
  uint64_t remaining = total_ - processed_;
  if (log::enabled(log::Level::debug, kTarget)) {
    log::debug(kTarget, "unfinished progress {} for {} {}", remaining,
               cmd_util::env::debug_str(counter_->name()), debug_label_list(labels_));
  }
  log_counter_with_labels(*counter_, remaining, std::move(labels_));
}

}  // namespace quorva::metrics

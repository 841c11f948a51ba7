#include "vector_engine/common/operation_duration_statistics.h"

#include <cmath>
#include <limits>

namespace quorva::brenix_common {

Hundredths Hundredths::from(std::chrono::system_clock::time_point t) {
  const auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
  // Rounded to the nearest hundredth (ties away from zero).
  const int64_t q = micros / 10000;
  const int64_t r = micros % 10000;
  int64_t h = q;
  if (r >= 5000) h += 1;
  if (r <= -5000) h -= 1;
  return Hundredths{h};
}

OperationDurationsAggregator::OperationDurationsAggregator(
    std::chrono::system_clock::time_point now)
    : last_(Hundredths::from(now)) {}

void OperationDurationsAggregator::add_operation_result(bool success,
                                                        std::chrono::nanoseconds duration,
                                                        std::chrono::system_clock::time_point now) {
  if (success) {
    const auto ns = duration.count() < 0 ? 0 : static_cast<uint64_t>(duration.count());
    const uint64_t micros = ns / 1000;  // seconds × 10^6 + nanoseconds / 1000, rounded down
    total_ += micros;
    const float f = static_cast<float>(micros);
    if (!min_ || std::isnan(*min_) || f < *min_) min_ = f;
    if (!max_ || std::isnan(*max_) || f > *max_) max_ = f;
    for (size_t i = 0; i < kBuckets.size(); ++i) {
      if (kBuckets[i] >= micros) {
        histogram_[i] += 1;
        break;
      }
    }
    ok_count_ += 1;
    ring_[ring_pos_] = f;
    ring_pos_ += 1;
    if (ring_pos_ == kRingSize) {
      ring_pos_ = 0;
      ring_wraps_ += 1;
    }
  } else {
    fail_count_ += 1;
  }
  last_ = Hundredths::from(now);
}

float OperationDurationsAggregator::smoothed_average() const {
  std::vector<float> samples;
  if (ring_wraps_ > 0) {
    samples.reserve(kRingSize);
    for (size_t i = 0; i < kRingSize; ++i) samples.push_back(ring_[(ring_pos_ + i) % kRingSize]);
  } else {
    samples.assign(ring_.begin(), ring_.begin() + static_cast<std::ptrdiff_t>(ring_pos_));
  }
  if (samples.empty()) return std::numeric_limits<float>::quiet_NaN();
  float sum_of_averages = 0.0f;
  for (size_t j = 0; j < samples.size(); ++j) {
    const size_t window = (j < 8 ? j : 8) + 1;
    float window_sum = 0.0f;
    for (size_t k = j + 1 - window; k <= j; ++k) window_sum += samples[k];
    sum_of_averages += window_sum / static_cast<float>(window);
  }
  return sum_of_averages / static_cast<float>(samples.size());
}

OperationDurationStatistics OperationDurationsAggregator::get_statistics(bool detailed) const {
  OperationDurationStatistics s;
  s.count = ok_count_;
  s.fail_count = fail_count_;
  s.min_duration_micros = min_;
  s.max_duration_micros = max_;
  s.total_duration_micros = total_;
  s.last_responded = last_;
  if (ok_count_ > 0) s.avg_duration_micros = smoothed_average();
  if (detailed) {
    size_t running = 0;
    bool previous_empty = false;
    for (size_t i = 0; i < kBuckets.size(); ++i) {
      const size_t n = histogram_[i];
      if (n != 0) {
        if (i > 0 && previous_empty) {
          s.duration_micros_histogram.emplace_back(static_cast<float>(kBuckets[i - 1]), running);
        }
        running += n;
        s.duration_micros_histogram.emplace_back(static_cast<float>(kBuckets[i]), running);
      }
      previous_empty = n == 0;
    }
    if (previous_empty && running != ok_count_) {
      s.duration_micros_histogram.emplace_back(static_cast<float>(kBuckets.back()), running);
    }
  }
  return s;
}

ScopeDurationMeasurer::~ScopeDurationMeasurer() {
  const auto elapsed = std::chrono::steady_clock::now() - start_;
  std::lock_guard lock(aggregator_->mutex);
  aggregator_->aggregator.add_operation_result(
      success_, std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed));
}

}  // namespace quorva::brenix_common

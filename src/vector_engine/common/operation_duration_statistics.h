#pragma once
// Durations of the searches of one vector index kind: success and failure counts, the smallest,
// largest and total duration, a smoothed average over the latest 128 durations and a fixed
// 16-bucket histogram. Shared as `std::shared_ptr<std::mutex-guarded aggregator>`; every call
// runs under that mutex (the aggregator itself is not thread-safe).
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace quorva::brenix_common {

// A UTC time in whole hundredths of a second since the Unix epoch.
struct Hundredths {
  int64_t since_epoch = 0;
  static Hundredths from(std::chrono::system_clock::time_point t);
  friend bool operator==(const Hundredths&, const Hundredths&) = default;
};

struct OperationDurationStatistics {
  size_t count = 0;
  size_t fail_count = 0;
  std::optional<float> avg_duration_micros;
  std::optional<float> min_duration_micros;
  std::optional<float> max_duration_micros;
  uint64_t total_duration_micros = 0;
  std::optional<Hundredths> last_responded;
  // (bucket upper bound, successes at or below it), cumulative and compressed.
  std::vector<std::pair<float, size_t>> duration_micros_histogram;
};

class OperationDurationsAggregator {
 public:
  static constexpr size_t kRingSize = 128;
  static constexpr std::array<uint64_t, 16> kBuckets = {
      1,     5,     10,     50,     100,     500,     1000,     5000,
      10000, 50000, 100000, 500000, 1000000, 5000000, 10000000, 50000000};

  explicit OperationDurationsAggregator(
      std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

  void add_operation_result(
      bool success, std::chrono::nanoseconds duration,
      std::chrono::system_clock::time_point now = std::chrono::system_clock::now());
  OperationDurationStatistics get_statistics(bool detailed) const;

 private:
  float smoothed_average() const;

  std::optional<float> min_;
  std::optional<float> max_;
  size_t ok_count_ = 0;
  size_t fail_count_ = 0;
  std::array<float, kRingSize> ring_{};
  size_t ring_pos_ = 0;
  size_t ring_wraps_ = 0;
  uint64_t total_ = 0;
  std::array<size_t, kBuckets.size()> histogram_{};
  Hundredths last_;
};

// The handle through which indexes share an aggregator.
struct SharedDurationsAggregator {
  std::mutex mutex;
  OperationDurationsAggregator aggregator;
};
using DurationsAggregatorPtr = std::shared_ptr<SharedDurationsAggregator>;
inline DurationsAggregatorPtr new_durations_aggregator() {
  return std::make_shared<SharedDurationsAggregator>();
}

// Times one operation and records it as a success on destruction, unless `set_success(false)`.
class ScopeDurationMeasurer {
 public:
  explicit ScopeDurationMeasurer(DurationsAggregatorPtr aggregator)
      : aggregator_(std::move(aggregator)), start_(std::chrono::steady_clock::now()) {}
  ScopeDurationMeasurer(const ScopeDurationMeasurer&) = delete;
  ScopeDurationMeasurer& operator=(const ScopeDurationMeasurer&) = delete;
  ~ScopeDurationMeasurer();
  void set_success(bool success) { success_ = success; }

 private:
  DurationsAggregatorPtr aggregator_;
  std::chrono::steady_clock::time_point start_;
  bool success_ = true;
};

}  // namespace quorva::brenix_common

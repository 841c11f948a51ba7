#include "udf_metrics/seedable.h"

#include <limits>

#include "base/error/panic.h"

namespace quorva::udf_metrics {

using runtime::UnixTimestamp;

SeedableCounterStore::SeedableCounterStore(UnixTimestamp base_ts, runtime::Duration bucket_width,
                                           uint64_t max_buckets)
    : base_ts_(base_ts),
      width_secs_(static_cast<uint64_t>(
          std::chrono::duration_cast<std::chrono::seconds>(bucket_width).count())),
      max_buckets_(max_buckets) {
  QUORVA_CHECK(bucket_width >= std::chrono::seconds(60), "bucket_width must be >= 60s");
  QUORVA_CHECK(max_buckets > 0, "max_buckets must be nonzero");
}

uint64_t SeedableCounterStore::bucket_index(UnixTimestamp t) const {
  // Whole seconds since the base, as the width counts only whole seconds too.
  const uint64_t secs =
      t.seconds() - base_ts_.seconds() - (t.subsec_nanos() < base_ts_.subsec_nanos() ? 1 : 0);
  return secs / width_secs_;
}

void SeedableCounterStore::add(const std::string& name, UnixTimestamp ts, UnixTimestamp now,
                               double value) {
  const UnixTimestamp t = std::min(ts, now);
  if (t < base_ts_) return;
  const uint64_t b = bucket_index(t);
  const uint64_t horizon = b > std::numeric_limits<uint64_t>::max() - max_buckets_
                               ? std::numeric_limits<uint64_t>::max()
                               : b + max_buckets_;
  if (now >= base_ts_ && bucket_index(now) >= horizon) return;
  bucket_entry(name, b) += value;
  prune(now);
}

double& SeedableCounterStore::bucket_entry(const std::string& name, uint64_t index) {
  return counters_[name][index];
}

void SeedableCounterStore::prune(UnixTimestamp now) {
  if (now < base_ts_) return;
  const uint64_t c = bucket_index(now);
  if (c <= max_buckets_ - 1) return;
  const uint64_t first_kept = c - max_buckets_ + 1;
  for (auto& [name, buckets] : counters_)
    buckets.erase(buckets.begin(), buckets.lower_bound(first_kept));
}

double SeedableCounterStore::sum_counter(const std::string& name, UnixTimestamp start,
                                         UnixTimestamp end) const {
  auto it = counters_.find(name);
  if (it == counters_.end() || !(start < end)) return 0;
  const uint64_t first = start < base_ts_ ? 0 : bucket_index(start);
  const UnixTimestamp last_instant = end - std::chrono::nanoseconds(1);
  if (last_instant < base_ts_) return 0;
  const uint64_t last = bucket_index(last_instant);
  double sum = 0;
  for (auto b = it->second.lower_bound(first); b != it->second.end() && b->first <= last; ++b) {
    sum += b->second;
  }
  return sum;
}

const std::map<uint64_t, double>* SeedableCounterStore::counter(const std::string& name) const {
  auto it = counters_.find(name);
  return it == counters_.end() ? nullptr : &it->second;
}

}  // namespace quorva::udf_metrics

#pragma once
// A small table of named counters in fixed-width time buckets that also takes samples dated in
// the past, so that usage limits can fill their history at start-up from records kept elsewhere
// (seeding) before live samples arrive.
//
// Buckets are counted in whole seconds of the width from `base_ts`; each counter keeps its newest
// `max_buckets` buckets counted back from `now`. Samples dated after `now` count at `now`; samples
// before the base or older than the kept buckets are ignored without error. Not synchronised.
#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>

#include "common/runtime/runtime.h"

namespace quorva::udf_metrics {

class SeedableCounterStore {
 public:
  // Stops the process for a width under 60 seconds ("bucket_width must be >= 60s") or no kept
  // buckets ("max_buckets must be nonzero").
  SeedableCounterStore(runtime::UnixTimestamp base_ts, runtime::Duration bucket_width,
                       uint64_t max_buckets);

  void add(const std::string& name, runtime::UnixTimestamp ts, runtime::UnixTimestamp now,
           double value);
  // The sum of the counter's buckets that [start, end) touches; 0 for an unknown name or an empty
  // range.
  double sum_counter(const std::string& name, runtime::UnixTimestamp start,
                     runtime::UnixTimestamp end) const;
  // The counter's bucket, created at 0 (with the counter) when absent.
  double& bucket_entry(const std::string& name, uint64_t index);
  // Drops the buckets that have left the window ending at `now`; emptied counters stay.
  void prune(runtime::UnixTimestamp now);

  // The bucket holding `t`, which must not be before the base.
  uint64_t bucket_index(runtime::UnixTimestamp t) const;
  const std::map<uint64_t, double>* counter(const std::string& name) const;

 private:
  runtime::UnixTimestamp base_ts_;
  uint64_t width_secs_;
  uint64_t max_buckets_;
  std::unordered_map<std::string, std::map<uint64_t, double>> counters_;
};

}  // namespace quorva::udf_metrics

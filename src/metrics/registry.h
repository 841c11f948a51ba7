#pragma once
// The metrics registry: counters, gauges, integer gauges and logarithmic histograms, plain or
// labelled, collectors that produce families on each collection, and the Prometheus text output.
//
// A metric is built from its options (name, help, label names), which are validated, and then
// registered in a `Registry`, which refuses a second family of the same name. Gathering walks
// every registered collector, prefixes each family name with the registry's namespace and "_",
// adds the constant labels to every series and orders the families by name.
//
// Every series keeps the time of its last update (`Clock::now_millis()` of the metric's clock);
// creating a series stamps it, the reporting helpers (reporting.h) stamp every update. Labelled
// vectors offer `evict_stale_before` and `cardinality` for the idle-series sweep (eviction.h).
#include <absl/container/inlined_vector.h>

#include <array>
#include <atomic>
#include <bit>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/error/error.h"
#include "metrics/clock.h"
#include "metrics/label.h"

namespace quorva::metrics {

enum class MetricType { counter, gauge, histogram, untyped };
std::string_view metric_type_name(MetricType type);

using LabelPairs = std::vector<std::pair<std::string, std::string>>;

struct Sample {
  // Appended to the family name: "", "_bucket", "_sum" or "_count".
  std::string suffix;
  LabelPairs labels;
  std::variant<uint64_t, int64_t, double> value;
};

struct MetricFamily {
  std::string name;
  std::string help;
  MetricType type = MetricType::untyped;
  std::vector<Sample> samples;
};

// Anything that contributes families to a registry.
class Collector {
 public:
  virtual ~Collector() = default;
  // The names of the families this collector produces (unprefixed); a registry refuses a name
  // that another registered collector already produces.
  virtual std::vector<std::string> family_names() const = 0;
  // The families as of now (unprefixed names).
  virtual std::vector<MetricFamily> collect() const = 0;
};

// What the idle-series sweep needs of a labelled vector.
class Evictable {
 public:
  virtual ~Evictable() = default;
  // Removes every series whose last-update stamp is strictly earlier than `cutoff_millis`;
  // returns how many were removed.
  virtual uint64_t evict_stale_before(uint64_t cutoff_millis) = 0;
  // The number of series now.
  virtual uint64_t cardinality() const = 0;
};

// [a-zA-Z_:][a-zA-Z0-9_:]*
bool is_valid_metric_name(std::string_view name);
// [a-zA-Z_][a-zA-Z0-9_]*, not starting with "__"
bool is_valid_label_name(std::string_view name);

struct Opts {
  std::string name;
  std::string help;
  std::vector<std::string> label_names;
  // The clock that stamps series; the process default when null.
  const Clock* clock = nullptr;
};

// Throws `errors::Error` when the name, help or a label name is unfit ("invalid metric name
// \"1x\"", "empty help string", "invalid label name \"__x\"", "duplicate label name \"a\"").
void validate_opts(const Opts& opts, bool labelled);

// ---- Values of one series.

class CounterValue {
 public:
  void inc_by(uint64_t n) { v_.fetch_add(n, std::memory_order_relaxed); }
  uint64_t get() const { return v_.load(std::memory_order_relaxed); }
  void append_samples(const LabelPairs& labels, std::vector<Sample>& out) const;
  static constexpr MetricType kType = MetricType::counter;

 private:
  std::atomic<uint64_t> v_{0};
};

class GaugeValue {
 public:
  void set(double v) { bits_.store(std::bit_cast<uint64_t>(v), std::memory_order_relaxed); }
  // One atomic read-modify-write on the bits, retried until no other writer intervened.
  void add(double v);
  void sub(double v) { add(-v); }
  double get() const;
  void append_samples(const LabelPairs& labels, std::vector<Sample>& out) const;
  static constexpr MetricType kType = MetricType::gauge;

 private:
  std::atomic<uint64_t> bits_{0};  // 0.0
};

class IntGaugeValue {
 public:
  void set(int64_t v) { v_.store(v, std::memory_order_relaxed); }
  void add(int64_t v) { v_.fetch_add(v, std::memory_order_relaxed); }
  void sub(int64_t v) { v_.fetch_sub(v, std::memory_order_relaxed); }
  int64_t get() const { return v_.load(std::memory_order_relaxed); }
  void append_samples(const LabelPairs& labels, std::vector<Sample>& out) const;
  static constexpr MetricType kType = MetricType::gauge;

 private:
  std::atomic<int64_t> v_{0};
};

class HistogramPart;

// The logarithmic histogram: 18 ranges per decade from 1e-9 to 1e18 (486 ranges, each upper bound
// the lower one times 10^(1/18), bounds made by repeated multiplication from 1e-9), a value on a
// bound belonging to the lower range and 1e-9 to the first; one more range [0, 1e-9) and one
// [1e18, +Inf). Negative and NaN observations are ignored.
class HistogramValue {
 public:
  static constexpr size_t kDecadeRanges = 18;
  static constexpr size_t kRanges = 486;
  // Index 0: below 1e-9; 1..486: the logarithmic ranges; 487: 1e18 and above.
  static constexpr size_t kBuckets = kRanges + 2;

  void observe(double v);
  // Observes `n` values as `n` calls of `observe` in that order would, with one update of the
  // sum and one per run of values in the same bucket: for callers that note several
  // observations and publish them together.
  void observe_many(const double* values, size_t n);
  // The number of observations counted: the buckets' total (kept by the buckets alone, so an
  // observation costs one shared update fewer; reading it is rare). The reads include every part.
  uint64_t count() const;
  double sum() const;
  uint64_t bucket(size_t index) const;
  // A part of this histogram for a writer that already serialises its own updates (under its own
  // lock): it observes with plain stores, no locked instruction, and every read of the histogram
  // includes it. Dropping the part moves its counts and sum into the histogram. `owner` keeps the
  // histogram alive for as long as the part lives.
  std::shared_ptr<HistogramPart> make_part(std::shared_ptr<const void> owner);
  // The bucket an observation falls in, or nullopt when it is ignored.
  static std::optional<size_t> bucket_index(double v);
  // The "vmrange" label of a bucket: "1.000e-9...1.136e-9", "0...1.000e-9", "1.000e18...+Inf".
  static const std::string& vmrange(size_t index);

  void append_samples(const LabelPairs& labels, std::vector<Sample>& out) const;
  static constexpr MetricType kType = MetricType::histogram;

 private:
  friend class HistogramPart;

  // Reads every bucket into `buckets` and returns the sum, the parts included, under one hold of
  // `parts_mu_`.
  double read_all(std::array<uint64_t, kBuckets>& buckets) const;

  std::array<std::atomic<uint64_t>, kBuckets> buckets_{};
  std::atomic<uint64_t> sum_bits_{0};
  // Set once a part has been made: from then on reads take `parts_mu_` to add the parts in.
  std::atomic<bool> has_parts_{false};
  mutable std::mutex parts_mu_;
  std::vector<HistogramPart*> parts_;
};

// See HistogramValue::make_part. One writer at a time: the owner serialises `observe_many` calls.
class HistogramPart {
 public:
  HistogramPart(HistogramValue& histogram, std::shared_ptr<const void> owner)
      : histogram_(histogram), owner_(std::move(owner)) {}
  HistogramPart(const HistogramPart&) = delete;
  HistogramPart& operator=(const HistogramPart&) = delete;
  ~HistogramPart();

  // As HistogramValue::observe_many.
  void observe_many(const double* values, size_t n);

 private:
  friend class HistogramValue;

  HistogramValue& histogram_;
  std::shared_ptr<const void> owner_;
  std::array<std::atomic<uint64_t>, HistogramValue::kBuckets> buckets_{};
  std::atomic<uint64_t> sum_bits_{0};
  // Written by the writer only: the bucket of its last observation.
  size_t last_bucket_ = HistogramValue::kBuckets;
};

// A value plus its last-update stamp.
template <typename V>
struct Series {
  V value;
  std::atomic<uint64_t> last_update_millis{0};
  void stamp(const Clock& clock) {
    last_update_millis.store(clock.now_millis(), std::memory_order_relaxed);
  }
};

// ---- Metrics.

class Metric : public Collector {
 public:
  Metric(Opts opts, bool labelled);
  const std::string& name() const { return opts_.name; }
  const std::string& help() const { return opts_.help; }
  const std::vector<std::string>& label_names() const { return opts_.label_names; }
  const Clock& clock() const { return *clock_; }
  std::vector<std::string> family_names() const override { return {opts_.name}; }

 protected:
  Opts opts_;
  const Clock* clock_;
};

// An unlabelled metric: one series.
template <typename V>
class SingleMetric final : public Metric {
 public:
  explicit SingleMetric(Opts opts) : Metric(std::move(opts), false) { series_.stamp(*clock_); }
  V& value() { return series_.value; }
  const V& value() const { return series_.value; }
  Series<V>& series() { return series_; }
  const Series<V>& series() const { return series_; }
  void stamp() { series_.stamp(*clock_); }
  uint64_t last_update_millis() const { return series_.last_update_millis.load(); }

  std::vector<MetricFamily> collect() const override {
    MetricFamily f{opts_.name, opts_.help, V::kType, {}};
    series_.value.append_samples({}, f.samples);
    std::vector<MetricFamily> out;
    out.push_back(std::move(f));
    return out;
  }

 private:
  Series<V> series_;
};

using Counter = SingleMetric<CounterValue>;
using Gauge = SingleMetric<GaugeValue>;
using IntGauge = SingleMetric<IntGaugeValue>;
using Histogram = SingleMetric<HistogramValue>;

// A labelled metric: one series per distinct tuple of label values, created on first use.
template <typename V>
class MetricVec final : public Metric, public Evictable {
 public:
  using SeriesPtr = std::shared_ptr<Series<V>>;

  explicit MetricVec(Opts opts) : Metric(std::move(opts), true) {}

  // The series for a map from label name to value, created when missing. Throws errors::Error
  // "Inconsistent label cardinality, expect {} label values, but got {}" or
  // "label name {} missing in label map".
  SeriesPtr get_metric_with(const std::map<std::string, std::string>& labels) {
    Pairs pairs;
    for (const auto& [k, v] : labels) pairs.emplace_back(k, v);
    std::string error;
    std::shared_lock lock(mu_, std::defer_lock);
    SeriesPtr s = find_or_create(pairs, lock, &error);
    if (!s) throw errors::Error(error);
    return s;
  }
  // The series for values given in label-name order. Throws like get_metric_with.
  SeriesPtr with_label_values(const std::vector<std::string>& values) {
    Pairs pairs;
    if (values.size() == opts_.label_names.size()) {
      for (size_t i = 0; i < values.size(); i++)
        pairs.emplace_back(opts_.label_names[i], values[i]);
    } else {
      for (const auto& v : values) pairs.emplace_back(std::string_view(), v);
    }
    std::string error;
    std::shared_lock lock(mu_, std::defer_lock);
    SeriesPtr s = find_or_create(pairs, lock, &error);
    if (!s) throw errors::Error(error);
    return s;
  }

  // Applies `fn(Series<V>&)` to the series of `labels` (a later label with the same key replaces
  // an earlier one) while holding the vector's read lock, so that a sweep cannot drop the series
  // in between. Returns false and sets `error` when the label set does not fit.
  template <typename F>
  bool update(const std::vector<MetricLabel>& labels, F&& fn, std::string* error) {
    Pairs pairs;
    for (const auto& l : labels) {
      bool replaced = false;
      for (auto& p : pairs) {
        if (p.first == l.key) {
          p.second = l.value;
          replaced = true;
          break;
        }
      }
      if (!replaced) pairs.emplace_back(l.key, l.value);
    }
    std::shared_lock lock(mu_, std::defer_lock);
    SeriesPtr s = find_or_create(pairs, lock, error);
    if (!s) return false;
    fn(*s);
    return true;
  }

  // The existing series of these values (label-name order), without creating one.
  SeriesPtr find(const std::vector<std::string>& values) const {
    std::shared_lock lock(mu_);
    auto it = series_.find(values);
    return it == series_.end() ? nullptr : it->second;
  }

  uint64_t evict_stale_before(uint64_t cutoff_millis) override {
    std::unique_lock lock(mu_);
    uint64_t removed = 0;
    for (auto it = series_.begin(); it != series_.end();) {
      if (it->second->last_update_millis.load(std::memory_order_relaxed) < cutoff_millis) {
        it = series_.erase(it);
        removed++;
      } else {
        ++it;
      }
    }
    return removed;
  }
  uint64_t cardinality() const override {
    std::shared_lock lock(mu_);
    return series_.size();
  }

  std::vector<MetricFamily> collect() const override {
    MetricFamily f{opts_.name, opts_.help, V::kType, {}};
    std::shared_lock lock(mu_);
    for (const auto& [values, s] : series_) {
      LabelPairs labels;
      for (size_t i = 0; i < values.size(); i++)
        labels.emplace_back(opts_.label_names[i], values[i]);
      s->value.append_samples(labels, f.samples);
    }
    std::vector<MetricFamily> out;
    out.push_back(std::move(f));
    return out;
  }

 private:
  using Pairs = absl::InlinedVector<std::pair<std::string_view, std::string_view>, 4>;
  using Key = std::vector<std::string>;
  using KeyView = absl::InlinedVector<std::string_view, 4>;
  struct KeyLess {
    using is_transparent = void;
    template <typename A, typename B>
    bool operator()(const A& a, const B& b) const {
      return std::lexicographical_compare(
          a.begin(), a.end(), b.begin(), b.end(),
          [](std::string_view x, std::string_view y) { return x < y; });
    }
  };

  // Orders the pairs' values by label name; fills `error` on a mismatch.
  bool key_of(const Pairs& pairs, KeyView* key, std::string* error) const;

  // `lock` is an unlocked shared lock on mu_; on success the returned series is found under it
  // and it is left held.
  SeriesPtr find_or_create(const Pairs& pairs, std::shared_lock<std::shared_mutex>& lock,
                           std::string* error) {
    KeyView key;
    if (!key_of(pairs, &key, error)) return nullptr;
    lock.lock();
    if (auto it = series_.find(key); it != series_.end()) return it->second;
    lock.unlock();
    {
      std::unique_lock wlock(mu_);
      auto it = series_.find(key);
      if (it == series_.end()) {
        auto s = std::make_shared<Series<V>>();
        s->stamp(*clock_);
        it = series_.emplace(Key(key.begin(), key.end()), std::move(s)).first;
      }
    }
    // Re-find under the read lock: a sweep may run between the two locks, in which case the
    // series is created again.
    lock.lock();
    while (true) {
      if (auto it = series_.find(key); it != series_.end()) return it->second;
      lock.unlock();
      {
        std::unique_lock wlock(mu_);
        if (series_.find(key) == series_.end()) {
          auto s = std::make_shared<Series<V>>();
          s->stamp(*clock_);
          series_.emplace(Key(key.begin(), key.end()), std::move(s));
        }
      }
      lock.lock();
    }
  }

  mutable std::shared_mutex mu_;
  std::map<Key, SeriesPtr, KeyLess> series_;
};

template <typename V>
bool MetricVec<V>::key_of(const Pairs& pairs, KeyView* key, std::string* error) const {
  const auto& names = opts_.label_names;
  if (pairs.size() != names.size()) {
    *error = "Inconsistent label cardinality, expect " + std::to_string(names.size()) +
             " label values, but got " + std::to_string(pairs.size());
    return false;
  }
  key->clear();
  for (const auto& name : names) {
    const std::pair<std::string_view, std::string_view>* found = nullptr;
    for (const auto& p : pairs) {
      if (p.first == name) {
        found = &p;
        break;
      }
    }
    if (found == nullptr) {
      *error = "label name " + name + " missing in label map";
      return false;
    }
    key->push_back(found->second);
  }
  return true;
}

using CounterVec = MetricVec<CounterValue>;
using GaugeVec = MetricVec<GaugeValue>;
using IntGaugeVec = MetricVec<IntGaugeValue>;
using HistogramVec = MetricVec<HistogramValue>;

// ---- Registry.

class Registry {
 public:
  // Throws errors::Error("empty prefix namespace") for an empty prefix.
  Registry(std::string prefix, LabelPairs const_labels);

  // Throws errors::Error when one of the collector's family names is already registered, or when
  // a metric uses a constant label's name as its own label.
  void register_collector(std::shared_ptr<Collector> collector);

  // Every family, named prefix + "_" + name, constant labels on every series, in name order.
  std::vector<MetricFamily> gather() const;
  // gather() encoded as Prometheus text.
  std::string gather_text() const { return encode_text(gather()); }

  const std::string& prefix() const { return prefix_; }
  const LabelPairs& const_labels() const { return const_labels_; }

  // The Prometheus text exposition format (version 0.0.4): HELP and TYPE lines, then samples,
  // label values escaped, series labels in name order with a histogram's "vmrange" last.
  static std::string encode_text(const std::vector<MetricFamily>& families);

 private:
  std::string prefix_;
  LabelPairs const_labels_;
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<Collector>> collectors_;
  std::map<std::string, bool> names_;
};

// How a sample value is written: integers in decimal, floats shortest round-trip, +Inf, -Inf, NaN.
std::string format_sample_value(const std::variant<uint64_t, int64_t, double>& value);

}  // namespace quorva::metrics

#include "metrics/registry.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <set>

#include "cmd_util/env.h"

namespace quorva::metrics {
namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

double from_bits(uint64_t b) { return std::bit_cast<double>(b); }
uint64_t to_bits(double d) { return std::bit_cast<uint64_t>(d); }

// "1.136e-9": three decimals, no "+" and no leading zeros in the exponent.
std::string format_bound(double v) {
  std::string s = fmt::format("{:.3e}", v);
  size_t e = s.find('e');
  std::string mantissa = s.substr(0, e);
  std::string exp = s.substr(e + 1);
  bool neg = exp[0] == '-';
  exp.erase(0, 1);
  size_t nz = exp.find_first_not_of('0');
  exp = nz == std::string::npos ? "0" : exp.substr(nz);
  return mantissa + "e" + (neg ? "-" : "") + exp;
}

struct Bounds {
  // b[0] = 1e-9, b[k + 1] = b[k] * 10^(1/18); b[486] is about 1e18.
  std::array<double, HistogramValue::kRanges + 1> b;
  std::array<std::string, HistogramValue::kBuckets> vmrange;
  // For each binary exponent of a value, indexed by the exponent plus kExponentBias, the bucket
  // of the binade's lowest value: a binade spans less than six ranges, so the bucket of any value
  // is found a few steps up from there.
  static constexpr int kExponentBias = 64;
  std::array<uint16_t, 128> binade_start;
  Bounds() {
    const double factor = std::pow(10.0, 1.0 / static_cast<double>(HistogramValue::kDecadeRanges));
    b[0] = 1e-9;
    for (size_t k = 1; k < b.size(); k++) b[k] = b[k - 1] * factor;
    vmrange[0] = "0..." + format_bound(1e-9);
    for (size_t k = 0; k < HistogramValue::kRanges; k++)
      vmrange[k + 1] = format_bound(b[k]) + "..." + format_bound(b[k + 1]);
    vmrange[HistogramValue::kBuckets - 1] = format_bound(1e18) + "...+Inf";
    for (size_t i = 0; i < binade_start.size(); i++) {
      double low = std::ldexp(1.0, static_cast<int>(i) - kExponentBias);
      binade_start[i] = static_cast<uint16_t>(
          std::lower_bound(b.begin() + 1, b.end(), low) - b.begin());
    }
  }
  // The first range whose upper bound is >= v (a value on a bound belongs to the lower range),
  // for 1e-9 <= v < 1e18; kRanges when rounding left the last bound just under v.
  size_t range_of(double v) const {
    int exponent = static_cast<int>((std::bit_cast<uint64_t>(v) >> 52) & 0x7ff) - 1023;
    size_t i = binade_start[static_cast<size_t>(exponent + kExponentBias)];
    while (i < b.size() && b[i] < v) i++;
    return i == b.size() ? HistogramValue::kRanges : i;
  }
};

const Bounds& bounds() {
  static const Bounds* b = new Bounds();
  return *b;
}

std::string escape_label_value(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (char c : v) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

std::string escape_help(std::string_view v) {
  std::string out;
  for (char c : v) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::string_view metric_type_name(MetricType type) {
  switch (type) {
    case MetricType::counter:
      return "counter";
    case MetricType::gauge:
      return "gauge";
    case MetricType::histogram:
      return "histogram";
    case MetricType::untyped:
      return "untyped";
  }
  return "untyped";
}

bool is_valid_metric_name(std::string_view name) {
  if (name.empty()) return false;
  if (!(is_alpha(name[0]) || name[0] == '_' || name[0] == ':')) return false;
  return std::all_of(name.begin(), name.end(),
                     [](char c) { return is_alpha(c) || is_digit(c) || c == '_' || c == ':'; });
}

bool is_valid_label_name(std::string_view name) {
  if (name.empty()) return false;
  if (!(is_alpha(name[0]) || name[0] == '_')) return false;
  if (name.size() >= 2 && name[0] == '_' && name[1] == '_') return false;
  return std::all_of(name.begin(), name.end(),
                     [](char c) { return is_alpha(c) || is_digit(c) || c == '_'; });
}

void validate_opts(const Opts& opts, bool labelled) {
  using cmd_util::env::debug_str;
  if (!is_valid_metric_name(opts.name))
    throw errors::Error("invalid metric name " + debug_str(opts.name));
  if (opts.help.empty()) throw errors::Error("empty help string");
  if (!labelled && !opts.label_names.empty())
    throw errors::Error("an unlabelled metric takes no label names");
  std::set<std::string_view> seen;
  for (const auto& l : opts.label_names) {
    if (!is_valid_label_name(l)) throw errors::Error("invalid label name " + debug_str(l));
    if (!seen.insert(l).second) throw errors::Error("duplicate label name " + debug_str(l));
  }
}

// ---- Values.

void CounterValue::append_samples(const LabelPairs& labels, std::vector<Sample>& out) const {
  out.push_back(Sample{"", labels, get()});
}

void GaugeValue::add(double v) {
  uint64_t old = bits_.load(std::memory_order_relaxed);
  while (
      !bits_.compare_exchange_weak(old, to_bits(from_bits(old) + v), std::memory_order_relaxed)) {
  }
}

double GaugeValue::get() const { return from_bits(bits_.load(std::memory_order_relaxed)); }

void GaugeValue::append_samples(const LabelPairs& labels, std::vector<Sample>& out) const {
  out.push_back(Sample{"", labels, get()});
}

void IntGaugeValue::append_samples(const LabelPairs& labels, std::vector<Sample>& out) const {
  out.push_back(Sample{"", labels, get()});
}

std::optional<size_t> HistogramValue::bucket_index(double v) {
  if (std::isnan(v) || v < 0) return std::nullopt;
  if (v < 1e-9) return 0;
  if (v >= 1e18) return kBuckets - 1;
  return bounds().range_of(v);
}

const std::string& HistogramValue::vmrange(size_t index) { return bounds().vmrange[index]; }

void HistogramValue::observe(double v) {
  auto index = bucket_index(v);
  if (!index) return;
  buckets_[*index].fetch_add(1, std::memory_order_relaxed);
  uint64_t old = sum_bits_.load(std::memory_order_relaxed);
  while (!sum_bits_.compare_exchange_weak(old, to_bits(from_bits(old) + v),
                                          std::memory_order_relaxed)) {
  }
}

namespace {

// Shared updates (locked read-modify-writes) for the histogram itself; plain ones for a part,
// whose owner serialises its writers.
struct SharedUpdate {
  static void add(std::atomic<uint64_t>& a, uint64_t n) {
    a.fetch_add(n, std::memory_order_relaxed);
  }
  template <typename F>
  static void update_bits(std::atomic<uint64_t>& a, F&& f) {
    uint64_t old = a.load(std::memory_order_relaxed);
    while (!a.compare_exchange_weak(old, f(old), std::memory_order_relaxed)) {
    }
  }
};
struct SingleWriterUpdate {
  static void add(std::atomic<uint64_t>& a, uint64_t n) {
    a.store(a.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
  }
  template <typename F>
  static void update_bits(std::atomic<uint64_t>& a, F&& f) {
    a.store(f(a.load(std::memory_order_relaxed)), std::memory_order_relaxed);
  }
};

// `run_hint` is the bucket of the value observed last (kBuckets for none), and is updated.
template <typename Update>
void observe_into(std::array<std::atomic<uint64_t>, HistogramValue::kBuckets>& buckets,
                  std::atomic<uint64_t>& sum_bits, const double* values, size_t n,
                  size_t& run_hint) {
  if (n == 0) return;
  const auto& b = bounds().b;
  // Values noted together tend to fall in one bucket: test the previous value's bucket before
  // searching. Only a bucket found by the search of `bucket_index` (index 2 up to the last bound)
  // is retried, where "above its lower bound and at most its upper one" is exactly that search.
  size_t run_index = run_hint;
  uint64_t run_length = 0;
  uint64_t counted = 0;
  for (size_t i = 0; i < n; i++) {
    double v = values[i];
    size_t index;
    if (run_index >= 2 && run_index < b.size() && b[run_index - 1] < v && v <= b[run_index]) {
      index = run_index;
    } else {
      auto found = HistogramValue::bucket_index(v);
      if (!found) continue;
      index = *found;
    }
    if (index != run_index) {
      if (run_length > 0) Update::add(buckets[run_index], run_length);
      run_index = index;
      run_length = 0;
    }
    run_length++;
    counted++;
  }
  if (counted == 0) return;
  Update::add(buckets[run_index], run_length);
  run_hint = run_index;
  // Added one by one, in order, as separate observations would add them.
  Update::update_bits(sum_bits, [&](uint64_t old) {
    double sum = from_bits(old);
    for (size_t i = 0; i < n; i++) {
      double v = values[i];
      if (!(v >= 0)) continue;  // ignored: negative or NaN
      sum += v;
    }
    return to_bits(sum);
  });
}

}  // namespace

void HistogramValue::observe_many(const double* values, size_t n) {
  size_t no_hint = kBuckets;
  observe_into<SharedUpdate>(buckets_, sum_bits_, values, n, no_hint);
}

std::shared_ptr<HistogramPart> HistogramValue::make_part(std::shared_ptr<const void> owner) {
  auto part = std::make_shared<HistogramPart>(*this, std::move(owner));
  std::lock_guard lock(parts_mu_);
  parts_.push_back(part.get());
  has_parts_.store(true, std::memory_order_release);
  return part;
}

void HistogramPart::observe_many(const double* values, size_t n) {
  // The single writer keeps the last bucket between calls: a queue's successive times since empty
  // mostly fall in one bucket.
  observe_into<SingleWriterUpdate>(buckets_, sum_bits_, values, n, last_bucket_);
}

HistogramPart::~HistogramPart() {
  // Under the histogram's lock, so that a read sees the counts either here or there, once.
  std::lock_guard lock(histogram_.parts_mu_);
  for (size_t i = 0; i < HistogramValue::kBuckets; i++) {
    uint64_t n = buckets_[i].load(std::memory_order_relaxed);
    if (n > 0) histogram_.buckets_[i].fetch_add(n, std::memory_order_relaxed);
  }
  double part_sum = from_bits(sum_bits_.load(std::memory_order_relaxed));
  SharedUpdate::update_bits(histogram_.sum_bits_,
                            [&](uint64_t old) { return to_bits(from_bits(old) + part_sum); });
  auto& parts = histogram_.parts_;
  parts.erase(std::find(parts.begin(), parts.end(), this));
}

// With parts, the histogram's own values are read under the lock too: a part dropped between the
// two reads would otherwise be missed.
uint64_t HistogramValue::bucket(size_t index) const {
  if (!has_parts_.load(std::memory_order_acquire)) {
    return buckets_[index].load(std::memory_order_relaxed);
  }
  std::lock_guard lock(parts_mu_);
  uint64_t n = buckets_[index].load(std::memory_order_relaxed);
  for (const HistogramPart* part : parts_) {
    n += part->buckets_[index].load(std::memory_order_relaxed);
  }
  return n;
}

uint64_t HistogramValue::count() const {
  std::array<uint64_t, kBuckets> buckets;
  read_all(buckets);
  uint64_t n = 0;
  for (uint64_t b : buckets) n += b;
  return n;
}

double HistogramValue::sum() const {
  std::array<uint64_t, kBuckets> buckets;
  return read_all(buckets);
}

double HistogramValue::read_all(std::array<uint64_t, kBuckets>& buckets) const {
  auto read = [&](const std::array<std::atomic<uint64_t>, kBuckets>& from,
                  const std::atomic<uint64_t>& sum_bits) {
    for (size_t i = 0; i < kBuckets; i++) buckets[i] += from[i].load(std::memory_order_relaxed);
    return from_bits(sum_bits.load(std::memory_order_relaxed));
  };
  buckets.fill(0);
  if (!has_parts_.load(std::memory_order_acquire)) return read(buckets_, sum_bits_);
  std::lock_guard lock(parts_mu_);
  double sum = read(buckets_, sum_bits_);
  for (const HistogramPart* part : parts_) sum += read(part->buckets_, part->sum_bits_);
  return sum;
}

void HistogramValue::append_samples(const LabelPairs& labels, std::vector<Sample>& out) const {
  // One read of every bucket, the parts included; the count is the total of the buckets listed.
  std::array<uint64_t, kBuckets> buckets;
  double sum = read_all(buckets);
  uint64_t total = 0;
  for (size_t i = 0; i < kBuckets; i++) {
    uint64_t n = buckets[i];
    if (n == 0) continue;
    total += n;
    LabelPairs with_range = labels;
    with_range.emplace_back("vmrange", vmrange(i));
    out.push_back(Sample{"_bucket", std::move(with_range), n});
  }
  out.push_back(Sample{"_sum", labels, sum});
  out.push_back(Sample{"_count", labels, total});
}

// ---- Metric.

Metric::Metric(Opts opts, bool labelled) : opts_(std::move(opts)) {
  validate_opts(opts_, labelled);
  clock_ = opts_.clock != nullptr ? opts_.clock : &default_clock();
}

// ---- Registry.

Registry::Registry(std::string prefix, LabelPairs const_labels)
    : prefix_(std::move(prefix)), const_labels_(std::move(const_labels)) {
  if (prefix_.empty()) throw errors::Error("empty prefix namespace");
  for (const auto& [k, v] : const_labels_) {
    if (!is_valid_label_name(k))
      throw errors::Error("invalid label name " + cmd_util::env::debug_str(k));
  }
}

void Registry::register_collector(std::shared_ptr<Collector> collector) {
  auto names = collector->family_names();
  if (auto* metric = dynamic_cast<const Metric*>(collector.get())) {
    for (const auto& l : metric->label_names()) {
      for (const auto& [k, v] : const_labels_) {
        if (k == l)
          throw errors::Error("label name " + cmd_util::env::debug_str(l) +
                              " is a constant label of the registry");
      }
    }
  }
  std::lock_guard lock(mu_);
  std::set<std::string> fresh;
  for (const auto& n : names) {
    if (names_.count(n) || !fresh.insert(n).second) {
      throw errors::Error("duplicate metrics registration: " + cmd_util::env::debug_str(n) +
                          " is already registered");
    }
  }
  for (const auto& n : names) names_[n] = true;
  collectors_.push_back(std::move(collector));
}

std::vector<MetricFamily> Registry::gather() const {
  std::vector<std::shared_ptr<Collector>> collectors;
  {
    std::lock_guard lock(mu_);
    collectors = collectors_;
  }
  std::vector<MetricFamily> out;
  for (const auto& c : collectors) {
    for (auto& f : c->collect()) {
      if (f.samples.empty()) continue;
      f.name = prefix_ + "_" + f.name;
      for (auto& s : f.samples) {
        s.labels.insert(s.labels.end(), const_labels_.begin(), const_labels_.end());
      }
      out.push_back(std::move(f));
    }
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const MetricFamily& a, const MetricFamily& b) { return a.name < b.name; });
  return out;
}

std::string format_sample_value(const std::variant<uint64_t, int64_t, double>& value) {
  if (auto* u = std::get_if<uint64_t>(&value)) return std::to_string(*u);
  if (auto* i = std::get_if<int64_t>(&value)) return std::to_string(*i);
  double d = std::get<double>(value);
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  return fmt::format("{}", d);
}

std::string Registry::encode_text(const std::vector<MetricFamily>& families) {
  std::string out;
  for (const auto& f : families) {
    if (f.samples.empty()) continue;
    out += "# HELP " + f.name + " " + escape_help(f.help) + "\n";
    out += "# TYPE " + f.name + " " + std::string(metric_type_name(f.type)) + "\n";
    for (const auto& s : f.samples) {
      out += f.name;
      out += s.suffix;
      if (!s.labels.empty()) {
        // Labels in name order; the histogram's range label last.
        std::vector<const std::pair<std::string, std::string>*> sorted;
        const std::pair<std::string, std::string>* range = nullptr;
        for (const auto& l : s.labels) {
          if (s.suffix == "_bucket" && l.first == "vmrange") {
            range = &l;
          } else {
            sorted.push_back(&l);
          }
        }
        std::stable_sort(sorted.begin(), sorted.end(),
                         [](auto* a, auto* b) { return a->first < b->first; });
        if (range != nullptr) sorted.push_back(range);
        out += '{';
        for (size_t i = 0; i < sorted.size(); i++) {
          if (i) out += ',';
          out += sorted[i]->first + "=\"" + escape_label_value(sorted[i]->second) + "\"";
        }
        out += '}';
      }
      out += ' ';
      out += format_sample_value(s.value);
      out += '\n';
    }
  }
  return out;
}

}  // namespace quorva::metrics

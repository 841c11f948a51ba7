#include "search/archive/metrics.h"

#include <cmath>
#include <map>
#include <mutex>
#include <tuple>

#include "common/knobs/knob.h"
#include "metrics/reporting.h"
#include "search/searcher_knobs.h"
#include "value/internal_id.h"

namespace quorva::search::archive {

namespace m = ::quorva::metrics;

constinit const m::Lazy<m::Gauge> ORVENDALE_MAX_BYTES{
    [] { return m::register_gauge("orvendale_max_bytes", "Maxiumum size on disk permitted"); }};
constinit const m::Lazy<m::Gauge> ORVENDALE_USED_BYTES{
    [] { return m::register_gauge("orvendale_used_bytes", "Number of bytes used on disk"); }};
constinit const m::Lazy<m::HistogramVec> ORVENDALE_ARCHIVE_BYTES{[] {
  return m::register_histogram_vec("orvendale_archive_bytes",
                                   "Bytes used on disk after extracting an archive ",
                                   {"search_file_type"});
}};
constinit const m::Lazy<m::HistogramVec> ORVENDALE_ARCHIVE_GET_SECONDS{[] {
  return m::register_histogram_vec("orvendale_archive_get_seconds",
                                   "Time taken for Orvendale to fetch an archive from S3",
                                   {"status", "search_file_type"});
}};
constinit const m::Lazy<m::HistogramVec> ORVENDALE_ARCHIVE_FETCH_SECONDS{[] {
  return m::register_histogram_vec("orvendale_archive_fetch_seconds",
                                   "Time taken to fetch an archive from S3", {"status"});
}};
constinit const m::Lazy<m::GaugeVec> ORVENDALE_CACHE_USED_BY_TYPE_BYTES{[] {
  return m::register_gauge_vec("orvendale_cache_used_by_type_bytes",
                               "Number of bytes used on disk by file type", {"search_file_type"});
}};
constinit const m::Lazy<m::HistogramVec> ORVENDALE_ARCHIVE_CACHE_UNTAR_SECONDS{[] {
  return m::register_histogram_vec(
      "orvendale_archive_cache_untar_seconds",
      "The amount of time it takes to untar a brenix segment in the archive cache", {"status"});
}};
constinit const m::Lazy<m::Counter> ORVENDALE_ARCHIVE_CACHE_FETCH_TIMEOUT_TOTAL{[] {
  return m::register_counter("orvendale_archive_cache_fetch_timeout_total",
                             "Count of requests which timed out fetching an archive");
}};
constinit const m::Lazy<m::HistogramVec> ORVENDALE_ARCHIVE_CACHE_EXTRACT_ARCHIVE_SECONDS{[] {
  return m::register_histogram_vec(
      "orvendale_archive_cache_extract_archive_seconds",
      "The amount of time it takes to untar a brenix segment in the archive cache", {"status"});
}};

namespace {

m::MetricLabel type_label(SearchFileType t) {
  return m::MetricLabel("search_file_type", std::string(label_value(t)));
}

struct IndexKey {
  std::string deployment;
  std::optional<std::string> index_id;
  SearchFileType type;
  auto tie() const { return std::tie(deployment, index_id, type); }
  friend bool operator<(const IndexKey& a, const IndexKey& b) { return a.tie() < b.tie(); }
};
struct DeploymentKey {
  std::string deployment;
  SearchFileType type;
  auto tie() const { return std::tie(deployment, type); }
  friend bool operator<(const DeploymentKey& a, const DeploymentKey& b) {
    return a.tie() < b.tie();
  }
};

struct Entry {
  int64_t total = 0;
  bool exported = false;
};

// Lock order: index table first.
struct Tables {
  std::mutex index_mu;
  std::map<IndexKey, Entry> index;
  std::mutex deployment_mu;
  std::map<DeploymentKey, Entry> deployment;
};

// The exported per-index and per-deployment series, read from the tables at scrape time.
class ExtractBytesCollector final : public m::Collector {
 public:
  explicit ExtractBytesCollector(Tables& t) : t_(t) {}
  std::vector<std::string> family_names() const override {
    return {"orvendale_archive_extract_bytes_by_index_bytes",
            "orvendale_archive_extract_bytes_by_deployment_bytes"};
  }
  std::vector<m::MetricFamily> collect() const override;

 private:
  Tables& t_;
};

Tables& tables() {
  static Tables* t = [] {
    auto* tables = new Tables();
    m::register_collector(std::make_shared<ExtractBytesCollector>(*tables));
    return tables;
  }();
  return *t;
}

std::vector<m::MetricFamily> ExtractBytesCollector::collect() const {
  std::vector<m::MetricFamily> out(2);
  out[0].name = "orvendale_archive_extract_bytes_by_index_bytes";
  out[0].help = "Total bytes extracted for an index across the archive cache";
  out[0].type = m::MetricType::gauge;
  out[1].name = "orvendale_archive_extract_bytes_by_deployment_bytes";
  out[1].help = "Total bytes extracted across the archive cache for a deployment";
  out[1].type = m::MetricType::gauge;
  {
    std::lock_guard lock(t_.index_mu);
    for (const auto& [k, e] : t_.index) {
      if (!e.exported) continue;
      out[0].samples.push_back(m::Sample{"",
                                         {{"search_file_type", std::string(label_value(k.type))},
                                          {"index_id", k.index_id.value_or("unknown_index")},
                                          {"quorva_deployment", k.deployment}},
                                         static_cast<double>(e.total)});
    }
    std::lock_guard lock2(t_.deployment_mu);
    for (const auto& [k, e] : t_.deployment) {
      if (!e.exported) continue;
      out[1].samples.push_back(m::Sample{"",
                                         {{"search_file_type", std::string(label_value(k.type))},
                                          {"quorva_deployment", k.deployment}},
                                         static_cast<double>(e.total)});
    }
  }
  return out;
}

// Adds `delta`, dropping the entry at 0; the new total.
template <typename Map, typename Key>
int64_t adjust(Map& map, const Key& key, int64_t delta, SearchFileType type) {
  auto [it, inserted] = map.try_emplace(key);
  it->second.total += delta;
  const int64_t total = it->second.total;
  if (total == 0) {
    map.erase(it);
  } else {
    it->second.exported = should_emit(total, type);
  }
  return total;
}

}  // namespace

m::CancelableTimer archive_get_timer(SearchFileType file_type) {
  m::CancelableTimer t(*ORVENDALE_ARCHIVE_GET_SECONDS);
  t.add_label(type_label(file_type));
  return t;
}
m::StatusTimer archive_fetch_timer() { return m::StatusTimer(*ORVENDALE_ARCHIVE_FETCH_SECONDS); }
m::StatusTimer archive_untar_timer() {
  return m::StatusTimer(*ORVENDALE_ARCHIVE_CACHE_UNTAR_SECONDS);
}
m::StatusTimer extract_archive_timer() {
  return m::StatusTimer(*ORVENDALE_ARCHIVE_CACHE_EXTRACT_ARCHIVE_SECONDS);
}

void finish_archive_fetch(m::StatusTimer timer, uint64_t bytes, SearchFileType file_type) {
  m::log_distribution_with_labels(*ORVENDALE_ARCHIVE_BYTES, static_cast<double>(bytes),
                                  {type_label(file_type)});
  timer.finish();
}

void add_bytes_by_file_type(SearchFileType file_type, uint64_t bytes) {
  m::add_to_gauge_with_labels(*ORVENDALE_CACHE_USED_BY_TYPE_BYTES, static_cast<double>(bytes),
                              {type_label(file_type)});
}
void subtract_bytes_by_file_type(SearchFileType file_type, uint64_t bytes) {
  m::subtract_from_gauge_with_labels(*ORVENDALE_CACHE_USED_BY_TYPE_BYTES,
                                     static_cast<double>(bytes), {type_label(file_type)});
}
void log_bytes_used(uint64_t used, uint64_t permitted) {
  m::log_gauge(*ORVENDALE_USED_BYTES, static_cast<double>(used));
  m::log_gauge(*ORVENDALE_MAX_BYTES, static_cast<double>(permitted));
}
void log_cache_fetch_timeout() { m::log_counter(*ORVENDALE_ARCHIVE_CACHE_FETCH_TIMEOUT_TOTAL, 1); }

double cache_used_by_type_bytes(SearchFileType file_type) {
  try {
    return ORVENDALE_CACHE_USED_BY_TYPE_BYTES
        ->with_label_values({std::string(label_value(file_type))})
        ->value.get();
  } catch (const errors::Error& e) {
    m::log_invalid_metric("orvendale_cache_used_by_type_bytes", e);
    return 0;
  }
}

bool should_emit(int64_t total, SearchFileType file_type) {
  const double type_bytes = cache_used_by_type_bytes(file_type);
  const double fraction = *searcher::ARCHIVE_METRIC_EMIT_THRESHOLD_FRACTION;
  return type_bytes * fraction < std::fabs(static_cast<double>(total));
}

void adjust_archive_bytes_for_index(int64_t delta, SearchFileType file_type,
                                    const common::types::SearchIndexMetricLabels& labels) {
  const std::optional<std::string_view> name = labels.name();
  const std::string deployment = name ? std::string(*name) : "unknown_deployment";
  std::optional<std::string> index_id;
  if (labels.index_id()) index_id = value::InternalId(*labels.index_id()).to_string();
  Tables& t = tables();
  std::lock_guard lock(t.index_mu);
  adjust(t.index, IndexKey{deployment, index_id, file_type}, delta, file_type);
  adjust_archive_bytes_for_deployment(delta, file_type, deployment);
}

void adjust_archive_bytes_for_deployment(int64_t delta, SearchFileType file_type,
                                         const std::string& deployment) {
  Tables& t = tables();
  std::lock_guard lock(t.deployment_mu);
  adjust(t.deployment, DeploymentKey{deployment, file_type}, delta, file_type);
}

std::optional<int64_t> index_bytes_total(const std::string& deployment,
                                         const std::optional<std::string>& index_id,
                                         SearchFileType file_type) {
  Tables& t = tables();
  std::lock_guard lock(t.index_mu);
  auto it = t.index.find(IndexKey{deployment, index_id, file_type});
  if (it == t.index.end()) return std::nullopt;
  return it->second.total;
}

std::optional<double> exported_index_bytes(const std::string& deployment,
                                           const std::string& index_id, SearchFileType file_type) {
  Tables& t = tables();
  std::lock_guard lock(t.index_mu);
  for (const auto& [k, e] : t.index) {
    if (k.deployment == deployment && k.index_id.value_or("unknown_index") == index_id &&
        k.type == file_type && e.exported) {
      return static_cast<double>(e.total);
    }
  }
  return std::nullopt;
}

std::optional<double> exported_deployment_bytes(const std::string& deployment,
                                                SearchFileType file_type) {
  Tables& t = tables();
  std::lock_guard lock(t.deployment_mu);
  auto it = t.deployment.find(DeploymentKey{deployment, file_type});
  if (it == t.deployment.end() || !it->second.exported) return std::nullopt;
  return static_cast<double>(it->second.total);
}

}  // namespace quorva::search::archive

#pragma once
// The archive cache's timers, byte gauges and per-index / per-deployment byte accounting.
//
// Per-index and per-deployment totals are kept in two process-wide tables (index table locked
// before the deployment table, never the other way round). Their series
// ("orvendale_archive_extract_bytes_by_index_bytes", "..._by_deployment_bytes") are exported
// only while the total is more than ARCHIVE_METRIC_EMIT_THRESHOLD_FRACTION (default 0.05) of the
// bytes its file type holds in the cache, so that many small indexes do not each make a series;
// an entry whose total returns to 0 leaves its table.
#include <cstdint>
#include <optional>
#include <string>

#include "common/types/search_index_metric_labels.h"
#include "metrics/lazy.h"
#include "metrics/registry.h"
#include "metrics/timer.h"
#include "search/metrics.h"

namespace quorva::search::archive {

extern const metrics::Lazy<metrics::Gauge> ORVENDALE_MAX_BYTES;
extern const metrics::Lazy<metrics::Gauge> ORVENDALE_USED_BYTES;
extern const metrics::Lazy<metrics::HistogramVec> ORVENDALE_ARCHIVE_BYTES;
extern const metrics::Lazy<metrics::HistogramVec> ORVENDALE_ARCHIVE_GET_SECONDS;
extern const metrics::Lazy<metrics::HistogramVec> ORVENDALE_ARCHIVE_FETCH_SECONDS;
extern const metrics::Lazy<metrics::GaugeVec> ORVENDALE_CACHE_USED_BY_TYPE_BYTES;
extern const metrics::Lazy<metrics::HistogramVec> ORVENDALE_ARCHIVE_CACHE_UNTAR_SECONDS;
extern const metrics::Lazy<metrics::Counter> ORVENDALE_ARCHIVE_CACHE_FETCH_TIMEOUT_TOTAL;
extern const metrics::Lazy<metrics::HistogramVec> ORVENDALE_ARCHIVE_CACHE_EXTRACT_ARCHIVE_SECONDS;

metrics::CancelableTimer archive_get_timer(SearchFileType file_type);
metrics::StatusTimer archive_fetch_timer();
metrics::StatusTimer archive_untar_timer();
metrics::StatusTimer extract_archive_timer();
void finish_archive_fetch(metrics::StatusTimer timer, uint64_t bytes, SearchFileType file_type);
void add_bytes_by_file_type(SearchFileType file_type, uint64_t bytes);
void subtract_bytes_by_file_type(SearchFileType file_type, uint64_t bytes);
void log_bytes_used(uint64_t used, uint64_t permitted);
void log_cache_fetch_timeout();

bool should_emit(int64_t total, SearchFileType file_type);
void adjust_archive_bytes_for_index(int64_t delta, SearchFileType file_type,
                                    const common::types::SearchIndexMetricLabels& labels);
void adjust_archive_bytes_for_deployment(int64_t delta, SearchFileType file_type,
                                         const std::string& deployment);

// Read back, for tests and the cache's log line: a table's total (none when it has no entry),
// and an exported series' value (none when not exported).
std::optional<int64_t> index_bytes_total(const std::string& deployment,
                                         const std::optional<std::string>& index_id,
                                         SearchFileType file_type);
std::optional<double> exported_index_bytes(const std::string& deployment,
                                           const std::string& index_id, SearchFileType file_type);
std::optional<double> exported_deployment_bytes(const std::string& deployment,
                                                SearchFileType file_type);
double cache_used_by_type_bytes(SearchFileType file_type);

}  // namespace quorva::search::archive

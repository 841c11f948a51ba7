#pragma once
// Metrics shared by several components, each behind one helper so that callers never touch the
// registry. Each metric is declared (registered) on its first use; after that a call is a direct
// update. ("errors_reported_total" lives with the error logger in common/errors.)
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "metrics/lazy.h"
#include "metrics/registry.h"
#include "metrics/timer.h"

namespace quorva::common::metrics {

namespace m = ::quorva::metrics;

// The controlled-delay queue: length, overloaded flag (1.0 / 0.0), time since it was last empty.
void log_codel_queue_size(size_t length);
void log_codel_queue_overloaded(bool overloaded);
void log_codel_queue_time_since_empty(std::chrono::nanoseconds since_empty);
// As `n` calls of log_codel_queue_time_since_empty, in order, for a queue that publishes the
// observations of one lock hold together.
void log_codel_queue_times_since_empty(const std::chrono::nanoseconds* since_empty, size_t n);
// A queue's own part of the time-since-empty histogram (see metrics::HistogramValue::make_part),
// for a queue that publishes under its own lock, and the same batch recorded through it.
std::shared_ptr<m::HistogramPart> make_codel_queue_time_since_empty_part();
void log_codel_queue_times_since_empty(m::HistogramPart& part, const std::chrono::nanoseconds* since_empty,
                                       size_t n);

// Loading of static id-tracker files.
void log_id_tracker_size(uint64_t size_bytes);
m::Timer load_id_tracker_timer();

// The HTTP client-version check, when it refuses a request. `version` is the client's version
// text ("npm-0.19.0"); it is recorded through `client_version_label` so that clients cannot
// create series at will.
void log_client_version_unsupported(std::string version);

// The "version" label value of a client version text: "<client>-<major>.<minor>.<patch>" when the
// text is a known client name, "-" and a semantic version (pre-release and build metadata
// dropped; "python-quorva" written "python"); otherwise, and once `kMaxClientVersionSeries`
// distinct values are present, `kUnknownClientVersion`.
inline constexpr std::string_view kUnknownClientVersion = "unknown";
inline constexpr size_t kMaxClientVersionSeries = 100;
std::string client_version_label(std::string_view version);

// Index-row retention. `reason`: "overwritten" when not a tombstone (key_changed ignored), else
// "key_change_tombstone" or "tombstone".
void log_retention_expired_index_entry(bool is_tombstone, bool key_changed);
m::Timer index_retention_delete_chunk_timer();
// tombstone = "is_tombstone" / "is_document", prev_rev = "has_prev_rev" / "no_prev_rev".
void log_index_retention_scanned_document(bool is_tombstone, bool has_prev_rev);

// Each HTTP service (and the development site proxy) when it is built.
void log_http_service_max_concurrent_requests(std::string_view service_name, int64_t limit);

// The metrics themselves, for readers (tests, dashboards).
extern constinit m::Lazy<m::Histogram> ID_TRACKER_SIZE_BYTES;
extern constinit m::Lazy<m::Histogram> LOAD_ID_TRACKER_SECONDS;
extern constinit m::Lazy<m::Gauge> COMMON_CODEL_QUEUE_LENGTH_TOTAL;
extern constinit m::Lazy<m::Gauge> COMMON_CODEL_QUEUE_OVERLOADED_TOTAL;
extern constinit m::Lazy<m::Histogram> COMMON_CODEL_QUEUE_TIME_SINCE_EMPTY_SECONDS;
extern constinit m::Lazy<m::CounterVec> CLIENT_VERSION_UNSUPPORTED_TOTAL;
extern constinit m::Lazy<m::CounterVec> RETENTION_EXPIRED_INDEX_ENTRY_TOTAL;
extern constinit m::Lazy<m::Histogram> INDEX_RETENTION_DELETE_CHUNK_SECONDS;
extern constinit m::Lazy<m::CounterVec> INDEX_RETENTION_SCANNED_DOCUMENT_TOTAL;
extern constinit m::Lazy<m::IntGaugeVec> HTTP_SERVICE_MAX_CONCURRENT_REQUESTS;

}  // namespace quorva::common::metrics

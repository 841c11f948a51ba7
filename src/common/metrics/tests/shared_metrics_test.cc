// The shared metric helpers, read back from the process registry.
#include "common/metrics/shared_metrics.h"

#include <gtest/gtest.h>

#include <vector>

#include "metrics/reporting.h"

namespace quorva::common::metrics {
namespace {
namespace shared_metrics_test {

using namespace std::chrono_literals;

TEST(SharedMetrics, UntouchedMetricsAreAbsent) {
  // Nothing in this test has used the id-tracker metrics, so they are not even registered.
  std::string text = m::QUORVA_METRICS_REGISTRY->gather_text();
  EXPECT_EQ(text.find("id_tracker"), std::string::npos);
  EXPECT_FALSE(ID_TRACKER_SIZE_BYTES.initialized());
}

TEST(SharedMetrics, CodelQueueGauges) {
  log_codel_queue_size(17);
  EXPECT_EQ(COMMON_CODEL_QUEUE_LENGTH_TOTAL->value().get(), 17.0);
  log_codel_queue_overloaded(true);
  EXPECT_EQ(COMMON_CODEL_QUEUE_OVERLOADED_TOTAL->value().get(), 1.0);
  log_codel_queue_overloaded(false);
  EXPECT_EQ(COMMON_CODEL_QUEUE_OVERLOADED_TOTAL->value().get(), 0.0);
  log_codel_queue_time_since_empty(1500ms);
  EXPECT_EQ(COMMON_CODEL_QUEUE_TIME_SINCE_EMPTY_SECONDS->value().sum(), 1.5);
  EXPECT_EQ(COMMON_CODEL_QUEUE_TIME_SINCE_EMPTY_SECONDS->value().count(), 1u);
  std::string text = m::QUORVA_METRICS_REGISTRY->gather_text();
  EXPECT_NE(
      text.find("# HELP quorva_backend_common_codel_queue_overloaded_total 1 "
                "if the CoDel queue is "
                "overloaded, 0 otherwise\n# TYPE "
                "quorva_backend_common_codel_queue_overloaded_total gauge\n"
                "quorva_backend_common_codel_queue_overloaded_total 0\n"),
      std::string::npos)
      << text;
}

// A batch of times since empty (more than one chunk of them) is recorded as the same calls one
// by one would record it.
TEST(SharedMetrics, CodelQueueTimesSinceEmptyBatch) {
  const auto& h = COMMON_CODEL_QUEUE_TIME_SINCE_EMPTY_SECONDS->value();
  std::vector<std::chrono::nanoseconds> times;
  for (int i = 0; i < 150; ++i) times.push_back(std::chrono::nanoseconds(int64_t{1} << (i % 40)));
  times.push_back(0ns);
  times.push_back(3s + 7ns);
  auto snapshot = [&] {
    std::vector<uint64_t> buckets;
    for (size_t i = 0; i < m::HistogramValue::kBuckets; i++) buckets.push_back(h.bucket(i));
    return buckets;
  };
  auto before = snapshot();
  uint64_t count_before = h.count();
  double sum_before = h.sum();
  for (auto t : times) log_codel_queue_time_since_empty(t);
  auto middle = snapshot();
  uint64_t count_middle = h.count();
  double sum_middle = h.sum();
  log_codel_queue_times_since_empty(times.data(), times.size());
  auto after = snapshot();
  EXPECT_EQ(count_middle - count_before, times.size());
  EXPECT_EQ(h.count() - count_middle, times.size());
  EXPECT_DOUBLE_EQ(h.sum() - sum_middle, sum_middle - sum_before);
  for (size_t i = 0; i < after.size(); i++) {
    EXPECT_EQ(after[i] - middle[i], middle[i] - before[i]) << i;
  }
  log_codel_queue_times_since_empty(times.data(), 0);
  EXPECT_EQ(h.count() - count_middle, times.size());
}

TEST(SharedMetrics, RetentionLabels) {
  log_retention_expired_index_entry(false, true);
  log_retention_expired_index_entry(false, false);
  log_retention_expired_index_entry(true, true);
  log_retention_expired_index_entry(true, false);
  auto& expired = *RETENTION_EXPIRED_INDEX_ENTRY_TOTAL;
  EXPECT_EQ(expired.find({"overwritten"})->value.get(), 2u);
  EXPECT_EQ(expired.find({"key_change_tombstone"})->value.get(), 1u);
  EXPECT_EQ(expired.find({"tombstone"})->value.get(), 1u);

  log_index_retention_scanned_document(true, true);
  log_index_retention_scanned_document(false, false);
  log_index_retention_scanned_document(false, false);
  auto& scanned = *INDEX_RETENTION_SCANNED_DOCUMENT_TOTAL;
  EXPECT_EQ(scanned.find({"is_tombstone", "has_prev_rev"})->value.get(), 1u);
  EXPECT_EQ(scanned.find({"is_document", "no_prev_rev"})->value.get(), 2u);
  EXPECT_EQ(scanned.cardinality(), 2u);
}

TEST(SharedMetrics, ClientVersionLabelsAreBounded) {
  struct Case {
    const char* text;
    const char* label;
  };
  const Case cases[] = {
      {"npm-0.19.0", "npm-0.19.0"},
      {"npm-0.19.0-alpha.1+build.7", "npm-0.19.0"},  // pre-release and build metadata dropped
      {"npm-cli-0.1.0", "npm-cli-0.1.0"},
      {"python-quorva-0.0.1", "python-0.0.1"},
      {"npm-garbage", "unknown"},
      {"0.9.0", "unknown"},
      {"my-client-1.0.0", "unknown"},
      {"npm-01.2.3", "unknown"},
      {"", "unknown"},
  };
  for (const auto& c : cases) EXPECT_EQ(client_version_label(c.text), c.label) << c.text;

  log_client_version_unsupported("npm-0.9.0");
  log_client_version_unsupported("npm-0.9.0+x");
  log_client_version_unsupported("whatever a client sends");
  auto& metric = *CLIENT_VERSION_UNSUPPORTED_TOTAL;
  EXPECT_EQ(metric.find({"npm-0.9.0"})->value.get(), 2u);
  EXPECT_EQ(metric.find({"unknown"})->value.get(), 1u);
  // Past the cap, new versions share "unknown" while known series keep counting.
  for (int i = 0; i < 200; i++) log_client_version_unsupported("npm-0.0." + std::to_string(i));
  EXPECT_EQ(metric.cardinality(), kMaxClientVersionSeries);
  log_client_version_unsupported("npm-0.9.0");
  EXPECT_EQ(metric.find({"npm-0.9.0"})->value.get(), 3u);
  EXPECT_GT(metric.find({"unknown"})->value.get(), 100u);
}

TEST(SharedMetrics, HttpServiceLimit) {
  log_http_service_max_concurrent_requests("api", 64);
  log_http_service_max_concurrent_requests("api", 128);
  EXPECT_EQ(HTTP_SERVICE_MAX_CONCURRENT_REQUESTS->find({"api"})->value.get(), 128);
}

TEST(SharedMetrics, TimersRecordOnceWhenDropped) {
  {
    auto t = index_retention_delete_chunk_timer();
    auto u = load_id_tracker_timer();
  }
  EXPECT_EQ(INDEX_RETENTION_DELETE_CHUNK_SECONDS->value().count(), 1u);
  EXPECT_EQ(LOAD_ID_TRACKER_SECONDS->value().count(), 1u);
  log_id_tracker_size(4096);
  EXPECT_EQ(ID_TRACKER_SIZE_BYTES->value().sum(), 4096.0);
}

}  // namespace shared_metrics_test
}  // namespace
}  // namespace quorva::common::metrics

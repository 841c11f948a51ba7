#include "function_runner/metrics.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "common/tracing/span.h"

namespace quorva::function_runner {
namespace {
namespace metrics_test {

namespace tracing = common::tracing;

struct Collect final : tracing::SpanReporter {
  std::vector<tracing::SpanRecord> spans;
  void report(std::vector<tracing::SpanRecord> s) override {
    for (auto& r : s) spans.push_back(std::move(r));
  }
};

uint64_t histogram_count(const metrics::Lazy<metrics::HistogramVec>& m, std::string_view label) {
  auto s = m->find({std::string(label)});
  return s ? s->value.count() : 0;
}

TEST(FunctionRunnerMetrics, ModuleSizesAndTheirTraceEvent) {
  auto reporter = std::make_shared<Collect>();
  tracing::set_span_reporter(reporter);
  EXPECT_FALSE(MODULE_CACHE_SOURCE_SIZE_BYTES_TOTAL.initialized());
  {
    auto root = tracing::Span::new_root("run");
    tracing::LocalParentGuard guard(root);
    record_module_sizes(120, std::nullopt);
    record_module_sizes(30, 7);
  }
  // Without a current span only the histograms record.
  record_module_sizes(5, 1);
  tracing::set_span_reporter(nullptr);

  EXPECT_EQ(MODULE_CACHE_SOURCE_SIZE_BYTES_TOTAL->value().count(), 3u);
  EXPECT_EQ(MODULE_CACHE_SOURCE_SIZE_BYTES_TOTAL->value().sum(), 155.0);
  EXPECT_EQ(MODULE_CACHE_SOURCE_MAP_SIZE_BYTES_TOTAL->value().count(), 2u);
  ASSERT_EQ(reporter->spans.size(), 1u);
  const auto& events = reporter->spans[0].events;
  ASSERT_EQ(events.size(), 2u);
  using Props = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(events[0].name, "module_cache_get_module");
  EXPECT_EQ(events[0].properties,
            (Props{{"module_cache_source_size", "120"}, {"module_cache_source_map_size", "None"}}));
  EXPECT_EQ(events[1].properties,
            (Props{{"module_cache_source_size", "30"}, {"module_cache_source_map_size", "7"}}));
}

TEST(FunctionRunnerMetrics, FailedLoadRecordsItsTimeButNoRows) {
  try {
    auto timer = load_index_timer("app_failing");
    throw std::runtime_error("read failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(histogram_count(MEMORY_INDEX_CACHE_LOAD_INDEX_SECONDS, "app_failing"), 1u);
  EXPECT_EQ(histogram_count(MEMORY_INDEX_CACHE_LOADED_ROWS, "app_failing"), 0u);

  {
    auto timer = load_index_timer("app_ok");
    log_ostrel_index_load_rows(12, "app_ok");
  }
  EXPECT_EQ(histogram_count(MEMORY_INDEX_CACHE_LOAD_INDEX_SECONDS, "app_ok"), 1u);
  EXPECT_EQ(MEMORY_INDEX_CACHE_LOADED_ROWS->find({"app_ok"})->value.sum(), 12.0);

  log_ostrel_index_cache_get("app_ok");
  log_ostrel_index_cache_get("app_ok");
  EXPECT_EQ(MEMORY_INDEX_CACHE_GET_TOTAL->find({"app_ok"})->value.get(), 2u);

  record_code_cache_size(4096);
  EXPECT_EQ(CODE_CACHE_SIZE_BYTES_TOTAL->value().get(), 4096.0);
  { auto t = begin_tx_timer(); }
  EXPECT_EQ(FUNCTION_RUNNER_BEGIN_TX_SECONDS->value().count(), 1u);
  { auto t = module_load_timer("package"); }
  EXPECT_EQ(histogram_count(MODULE_LOAD_SECONDS, "package"), 1u);
}

}  // namespace metrics_test
}  // namespace
}  // namespace quorva::function_runner

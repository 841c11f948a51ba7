// The application's own metrics as /metrics shows them, and the log lines of a worker's run.
#include "application/metrics.h"

#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>
#include <string>

#include "base/log/log.h"
#include "metrics/reporting.h"

namespace quorva::application::metrics {
namespace {
namespace metrics_test {

// The sum of the samples of `sample` (a series name after the service prefix) whose labels hold
// `label`, as the process registry shows them now.
double sample_sum(std::string_view sample, std::string_view label) {
  std::istringstream text(quorva::metrics::QUORVA_METRICS_REGISTRY->gather_text());
  const std::string prefix = "_" + std::string(sample) + "{";
  double sum = 0;
  for (std::string line; std::getline(text, line);) {
    if (line.starts_with("#")) continue;
    const size_t at = line.find(prefix);
    if (at == std::string::npos || line.find(label, at) == std::string::npos) continue;
    sum += std::stod(line.substr(line.rfind(' ') + 1));
  }
  return sum;
}

TEST(ApplicationMetricsTest, ExternalDependencyPackagesCountHitsAndMissesApart) {
  const double hits = sample_sum("external_deps_packages_total", R"(cache_status="hit")");
  const double misses = sample_sum("external_deps_packages_total", R"(cache_status="miss")");
  log_external_deps_package(true);
  log_external_deps_package(true);
  EXPECT_EQ(sample_sum("external_deps_packages_total", R"(cache_status="hit")"), hits + 2);
  EXPECT_EQ(sample_sum("external_deps_packages_total", R"(cache_status="miss")"), misses);
  log_external_deps_package(false);
  EXPECT_EQ(sample_sum("external_deps_packages_total", R"(cache_status="miss")"), misses + 1);
}

TEST(ApplicationMetricsTest, ASourcePackageAddsOneObservationToEachSizeSeries) {
  log_source_package_size_bytes_total(1000, 5000);
  EXPECT_EQ(sample_sum("source_package_size_bytes_total_count", R"(compressed="true")"), 1);
  EXPECT_EQ(sample_sum("source_package_size_bytes_total_count", R"(compressed="false")"), 1);
  EXPECT_EQ(sample_sum("source_package_size_bytes_total_sum", R"(compressed="true")"), 1000);
  EXPECT_EQ(sample_sum("source_package_size_bytes_total_sum", R"(compressed="false")"), 5000);
}

TEST(ApplicationMetricsTest, CheckpointsAndBootstrapTimerCarryTheirLabels) {
  log_table_summary_checkpoint(true);
  EXPECT_EQ(sample_sum("table_summary_checkpoint_total", R"(is_bootstrapping="true")"), 1);
  EXPECT_EQ(sample_sum("table_summary_checkpoint_total", R"(is_bootstrapping="false")"), 0);
  { quorva::metrics::StatusTimer unfinished = table_summary_bootstrap_timer(); }
  EXPECT_EQ(sample_sum("table_summary_bootstrap_seconds_count", R"(status="error")"), 1);
  quorva::metrics::StatusTimer finished = table_summary_bootstrap_timer();
  finished.finish();
  EXPECT_EQ(sample_sum("table_summary_bootstrap_seconds_count", R"(status="success")"), 1);
}

TEST(ApplicationMetricsTest, AWorkerRunThatFailsStillLogsItsEnd) {
  log::CapturedLogs logs;
  EXPECT_THROW(
      {
        AppWorkerStatus status = log_worker_starting("ExportWorker");
        EXPECT_TRUE(logs.contains(log::Level::debug, "Worker ExportWorker started"));
        EXPECT_FALSE(logs.contains("Worker ExportWorker finished"));
        throw std::runtime_error("run failed");
      },
      std::runtime_error);
  EXPECT_TRUE(logs.contains(log::Level::debug, "Worker ExportWorker finished"));
  // A moved-from guard logs nothing of its own.
  logs.clear();
  {
    AppWorkerStatus first = log_worker_starting("SchemaWorker");
    AppWorkerStatus second = std::move(first);
  }
  size_t finished = 0;
  for (const log::Record& r : logs.records())
    finished += r.message == "Worker SchemaWorker finished";
  EXPECT_EQ(finished, 1u);
}

}  // namespace metrics_test
}  // namespace
}  // namespace quorva::application::metrics

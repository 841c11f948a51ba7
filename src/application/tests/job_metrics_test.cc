// The scheduled-job and cron executors' metrics as /metrics shows them: what each update adds
// under which status label, and the families checked by promtool.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "application/cron_jobs/metrics.h"
#include "application/scheduled_jobs/metrics.h"
#include "errors/error_chain.h"
#include "errors/error_metadata.h"
#include "metrics/registry.h"
#include "metrics/reporting.h"
#include "metrics/testing/promtool.h"

namespace quorva::application {
namespace {
namespace job_metrics_test {

namespace jobs = scheduled_jobs::metrics;
namespace crons = cron_jobs::metrics;
using namespace std::chrono_literals;

std::string gathered() { return quorva::metrics::QUORVA_METRICS_REGISTRY->gather_text(); }
std::string prefix() { return quorva::metrics::QUORVA_METRICS_REGISTRY->prefix() + "_"; }

// The sum of the samples named `sample` (after the service prefix) whose labels hold `label`.
double sample_sum(std::string_view sample, std::string_view label = "") {
  std::istringstream text(gathered());
  const std::string name = prefix() + std::string(sample);
  double sum = 0;
  for (std::string line; std::getline(text, line);) {
    if (line.starts_with("#") || !line.starts_with(name)) continue;
    const char after = line.size() > name.size() ? line[name.size()] : '\0';
    if (after != '{' && after != ' ') continue;
    if (!label.empty() && line.find(label) == std::string::npos) continue;
    sum += std::stod(line.substr(line.rfind(' ') + 1));
  }
  return sum;
}

errors::Error occ_error() {
  return errors::Error(errors::ErrorMetadata::system_occ(std::string("test"), std::nullopt, "conflict"));
}

TEST(JobMetricsTest, ResultsCountUnderTheStatusOfTheirError) {
  struct Case {
    std::string name;
    std::function<void()> record;
    std::string status;
    double failures;
  };
  const std::vector<Case> cases = {
      {"success after two failures", [] { jobs::log_scheduled_job_success(2); }, "success", 2},
      {"conflict", [] { jobs::log_scheduled_job_failure(occ_error(), 1); }, "occ", 1},
      {"overloaded",
       [] {
         jobs::log_scheduled_job_failure(
             errors::Error(errors::ErrorMetadata::overloaded("Busy", "busy")), 4);
       },
       "overloaded", 4},
      {"no metadata", [] { jobs::log_scheduled_job_failure(errors::Error("plain"), 0); }, "error", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string label = "status=\"" + c.status + "\"";
    const double results = sample_sum("scheduled_job_result_total", label);
    const double count = sample_sum("scheduled_job_prev_failures_total_count", label);
    const double sum = sample_sum("scheduled_job_prev_failures_total_sum", label);
    c.record();
    EXPECT_EQ(sample_sum("scheduled_job_result_total", label), results + 1);
    EXPECT_EQ(sample_sum("scheduled_job_prev_failures_total_count", label), count + 1);
    EXPECT_EQ(sample_sum("scheduled_job_prev_failures_total_sum", label), sum + c.failures);
  }
}

TEST(JobMetricsTest, CronRunsCountSuccessesAndEachFailedAttempt) {
  const double successes = sample_sum("cron_job_result_total", "status=\"success\"");
  const double conflicts = sample_sum("cron_job_result_total", "status=\"occ\"");
  const double observed = sample_sum("cron_job_prev_failures_total_count");
  const double failed_before = sample_sum("cron_job_prev_failures_total_sum");
  // A run that succeeds on its third attempt.
  crons::log_cron_job_failure(occ_error());
  crons::log_cron_job_failure(occ_error());
  crons::log_cron_job_success(2);
  EXPECT_EQ(sample_sum("cron_job_result_total", "status=\"success\""), successes + 1);
  EXPECT_EQ(sample_sum("cron_job_result_total", "status=\"occ\""), conflicts + 2);
  EXPECT_EQ(sample_sum("cron_job_prev_failures_total_count"), observed + 1);
  EXPECT_EQ(sample_sum("cron_job_prev_failures_total_sum"), failed_before + 2);
}

TEST(JobMetricsTest, GaugesHoldTheLastValueInSeconds) {
  jobs::log_running_jobs(3);
  jobs::log_scheduled_job_backlog(1500ms);
  crons::log_running_jobs(5);
  crons::log_cron_job_backlog(std::chrono::nanoseconds(2'000'000'001));
  EXPECT_EQ(sample_sum("scheduled_job_running_jobs_info"), 3);
  EXPECT_EQ(sample_sum("scheduled_job_backlog_seconds"), 1.5);
  EXPECT_EQ(sample_sum("cron_job_running_jobs_info"), 5);
  EXPECT_DOUBLE_EQ(sample_sum("cron_job_backlog_seconds"), 2.000000001);
  jobs::log_scheduled_job_backlog(0ns);
  EXPECT_EQ(sample_sum("scheduled_job_backlog_seconds"), 0);
}

TEST(JobMetricsTest, PromtoolFindsOnlyTheHistogramsNamedLikeCounters) {
  const std::string promtool = QUORVA_PROMTOOL;
  ASSERT_FALSE(promtool.empty()) << "promtool not found: run scripts/install-deps";
  // One recording of every metric.
  jobs::log_running_jobs(1);
  jobs::log_num_running_jobs(1);
  { quorva::metrics::Timer t = jobs::run_scheduled_jobs_loop(); }
  jobs::log_scheduled_job_backlog(1s);
  jobs::log_scheduled_job_execution_lag(1s);
  jobs::log_scheduled_job_failure(occ_error(), 1);
  jobs::log_scheduled_job_success(0);
  jobs::query_scheduled_jobs_timer().finish();
  jobs::log_scheduled_job_executor_error();
  crons::log_running_jobs(1);
  crons::log_cron_job_backlog(1s);
  crons::log_cron_job_execution_lag(1s);
  crons::log_cron_job_executor_poll();
  crons::log_cron_job_executor_error();
  crons::log_cron_job_success(0);
  crons::log_cron_job_failure(occ_error());

  const std::vector<std::pair<std::string, std::string>> families = {
      {"scheduled_job_result_total", "counter"},
      {"scheduled_jobs_query_seconds", "histogram"},
      {"scheduled_job_backlog_seconds", "gauge"},
      {"run_scheduled_jobs_loop_seconds", "histogram"},
      {"scheduled_job_num_running_total", "histogram"},
      {"scheduled_job_running_jobs_info", "gauge"},
      {"scheduled_job_prev_failures_total", "histogram"},
      {"scheduled_job_execution_lag_seconds", "histogram"},
      {"scheduled_job_executor_errors_total", "counter"},
      {"cron_job_result_total", "counter"},
      {"cron_job_backlog_seconds", "gauge"},
      {"cron_job_running_jobs_info", "gauge"},
      {"cron_job_prev_failures_total", "histogram"},
      {"cron_job_executor_polls_total", "counter"},
      {"cron_job_execution_lag_seconds", "histogram"},
      {"cron_job_executor_errors_total", "counter"},
  };
  // Only these families go to promtool: the rest of the process registry is other modules'.
  std::istringstream all(gathered());
  std::string ours;
  for (std::string line; std::getline(all, line);) {
    for (const auto& [family, kind] : families) {
      const std::string name = prefix() + family;
      const bool header = line.starts_with("# HELP " + name + " ") || line.starts_with("# TYPE " + name + " ");
      const bool sample = line.starts_with(name) &&
                          (line[name.size()] == ' ' || line[name.size()] == '{' ||
                           line[name.size()] == '_');
      if (header || sample) {
        ours += line + "\n";
        break;
      }
    }
  }
  for (const auto& [family, kind] : families) {
    EXPECT_NE(ours.find("# TYPE " + prefix() + family + " " + kind + "\n"), std::string::npos)
        << family;
  }
  EXPECT_NE(ours.find("# HELP " + prefix() + "scheduled_job_result_total Count of schedule job results\n"),
            std::string::npos);
  EXPECT_NE(ours.find("# HELP " + prefix() + "cron_job_prev_failures_total Num previous failures retried before success\n"),
            std::string::npos);

  const quorva::metrics::testing::PromtoolReport result =
      quorva::metrics::testing::promtool_check(promtool, ours);
  // The three histograms keep their established names ending in "_total"; nothing else is found.
  std::set<std::string> flagged;
  std::istringstream lines(result.output);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty()) continue;
    if (line.find("non-counter metrics should not have \"_total\" suffix") != std::string::npos) {
      flagged.insert(line.substr(0, line.find(' ')));
    } else {
      ADD_FAILURE() << "promtool: " << line;
    }
  }
  EXPECT_EQ(flagged, (std::set<std::string>{prefix() + "cron_job_prev_failures_total",
                                            prefix() + "scheduled_job_num_running_total",
                                            prefix() + "scheduled_job_prev_failures_total"}))
      << result.output;
  EXPECT_EQ(result.exit_code, 3) << result.output;
}

}  // namespace job_metrics_test
}  // namespace
}  // namespace quorva::application

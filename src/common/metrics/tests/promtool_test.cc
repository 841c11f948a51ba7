// The /metrics text of the process registry, with histograms, labelled series and a series removed
// by the idle sweep, checked by promtool.
#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "common/metrics/shared_metrics.h"
#include "metrics/clock.h"
#include "metrics/eviction.h"
#include "metrics/reporting.h"
#include "metrics/testing/promtool.h"

namespace quorva::common::metrics {
namespace {
namespace promtool_test {

using namespace std::chrono_literals;

TEST(Promtool, RegistryTextPassesTheCheck) {
  const std::string promtool = QUORVA_PROMTOOL;
  ASSERT_FALSE(promtool.empty()) << "promtool not found: run scripts/install-deps";

  static m::ManualClock clock;
  m::set_default_clock(&clock);
  clock.set(100h);
  log_client_version_unsupported("npm-0.1.0");  // goes idle and is evicted below
  clock.advance(13h);
  log_client_version_unsupported("npm-0.2.0");
  log_client_version_unsupported("label \"with\" quotes\\ and\nnewline");  // bucketed
  log_codel_queue_size(3);
  log_codel_queue_overloaded(true);
  log_codel_queue_time_since_empty(1500ms);
  log_codel_queue_time_since_empty(0ns);
  log_id_tracker_size(1 << 20);
  { auto t = load_id_tracker_timer(); }
  log_retention_expired_index_entry(true, true);
  log_index_retention_scanned_document(true, false);
  log_http_service_max_concurrent_requests("api", 64);
  auto hist = m::register_histogram_vec("request_seconds", "Request time", {"route"});
  m::log_distribution_with_labels(*hist, 0.25, {{"route", "/a"}});
  m::log_distribution_with_labels(*hist, 3e19, {{"route", "/b"}});
  ASSERT_GT(m::sweep_now(), 0u);

  std::string text = m::QUORVA_METRICS_REGISTRY->gather_text();
  EXPECT_EQ(text.find("npm-0.1.0"), std::string::npos);  // evicted
  EXPECT_NE(text.find("version=\"npm-0.2.0\""), std::string::npos);
  EXPECT_NE(text.find("vmrange=\"1.000e18...+Inf\""), std::string::npos);

  const m::testing::PromtoolReport result = m::testing::promtool_check(promtool, text);

  // Lint notes on names that the metric definitions fix are accepted; nothing else is.
  const std::set<std::string> accepted = {
      "",
      "quorva_backend_common_codel_queue_length_total non-counter metrics should "
      "not have \"_total\" suffix",
      "quorva_backend_common_codel_queue_overloaded_total non-counter metrics "
      "should not have \"_total\" suffix",
  };
  std::istringstream lines(result.output);
  std::string line;
  bool only_accepted = true;
  while (std::getline(lines, line)) {
    if (!accepted.contains(line)) {
      only_accepted = false;
      ADD_FAILURE() << "promtool: " << line;
    }
  }
  // promtool exits 3 for lint findings alone, 1 for errors.
  EXPECT_TRUE(result.exit_code == 0 || (only_accepted && result.exit_code == 3))
      << result.output;
}

}  // namespace promtool_test
}  // namespace
}  // namespace quorva::common::metrics

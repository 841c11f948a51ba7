// The pool's metrics: the rejection errors, direct-call detection, the function-path trace event,
// request outcomes, and the whole family list checked by promtool.
#include <gtest/gtest.h>

// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <set>
#include <sstream>

#include "base/log/log.h"
#include "common/tracing/span.h"
#include "errors/error_chain.h"
#include "isolate/heap_stats.h"
#include "isolate/metrics.h"
#include "isolate/tests/metrics_util.h"
#include "metrics/testing/promtool.h"

namespace quorva::isolate {
namespace {
namespace metrics_test {

using namespace std::chrono_literals;
using common::functions::UdfType;
using testing::metric_value;

TEST(IsolateMetrics, RejectionsBeforeExecution) {
  const std::string kTooMany =
      "Too many concurrent requests in a short period of time. Spread out your requests out over "
      "time or throttle them to avoid errors.";
  struct Case {
    RejectionReason reason;
    const char* label;
    const char* tag;
    std::string msg;
  } cases[] = {
      {RejectionReason::ExpiredInQueue, "expired_in_queue", "ExpiredInQueue", kTooMany},
      {RejectionReason::PerClientWorkerOverloaded, "per_client_worker_overloaded", "WorkerOverloaded",
       "There are no available workers to process the request"},
      {RejectionReason::WorkerPoolOverloaded, "worker_pool_overloaded", "WorkerOverloaded",
       "There are no available workers to process the request"},
      {RejectionReason::IsolateNotClean, "isolate_not_clean", "IsolateNotClean", "Selected isolate was not clean"},
      {RejectionReason::InitialPermitTimeout, "initial_permit_timeout", "InitialPermitTimeoutError",
       "Couldn't acquire a permit on this ostrel"},
      {RejectionReason::ExecuteQueueFull, "execute_queue_full", "ExecuteFullError", kTooMany},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::string labels = std::string("reason=\"") + c.label + "\"";
    double before = metric_value("udf_rejected_before_execution_total", labels);
    errors::Error e(rejected_before_execution_error(c.reason));
    EXPECT_EQ(errors::short_msg(e), c.tag);
    EXPECT_EQ(errors::msg(e), c.msg);
    EXPECT_TRUE(errors::is_rejected_before_execution(e));
    EXPECT_EQ(errors::http_status(e), 503);
    EXPECT_EQ(metric_value("udf_rejected_before_execution_total", labels) - before, 1);
  }
  double full = metric_value("udf_execute_full_total");
  double rejected = metric_value("udf_rejected_before_execution_total", "reason=\"execute_queue_full\"");
  EXPECT_EQ(execute_full_error().short_msg.str(), "ExecuteFullError");
  EXPECT_EQ(metric_value("udf_execute_full_total") - full, 1);
  EXPECT_EQ(metric_value("udf_rejected_before_execution_total", "reason=\"execute_queue_full\"") - rejected, 1);
}

TEST(IsolateMetrics, DirectFunctionCalls) {
  const std::string link(kDirectFunctionCallLink);
  struct Case {
    std::string message;
    bool counted;
  } cases[] = {
      {link, true},
      {"Warning: calling a function directly. See " + link + " for more.", true},
      {link.substr(0, link.size() - 1), false},
      {"nothing to see", false},
  };
  for (const Case& c : cases) {
    log::CapturedLogs logs;
    double before = metric_value("isolate_direct_function_call_total");
    log_log_line(c.message);
    EXPECT_EQ(metric_value("isolate_direct_function_call_total") - before, c.counted ? 1 : 0) << c.message;
    EXPECT_EQ(logs.contains(log::Level::warn, "Direct function call detected: '" + c.message + "'"), c.counted);
  }
}

TEST(IsolateMetrics, ServiceRequestOutcomesAndPermitHoldTimes) {
  auto count = [](const char* status) {
    return metric_value("udf_service_request_seconds_count", std::string("status=\"") + status +
                                                                 "\",udf_type=\"http_action\"");
  };
  double ok = count("success"), dev = count("developer_error"), err = count("error");
  finish_service_request_timer(service_request_timer(UdfType::HttpAction), RequestOutcome::Success);
  finish_service_request_timer(service_request_timer(UdfType::HttpAction), RequestOutcome::DeveloperError);
  finish_service_request_timer(service_request_timer(UdfType::HttpAction), RequestOutcome::SystemError);
  EXPECT_EQ(count("success") - ok, 1);
  EXPECT_EQ(count("developer_error") - dev, 1);
  EXPECT_EQ(count("error") - err, 1);

  log_concurrency_permit_used("holder", 900us);
  EXPECT_EQ(::quorva::metrics::QUORVA_METRICS_REGISTRY->gather_text().find("client_id=\"holder\""),
            std::string::npos);
  log_concurrency_permit_used("holder", 2500ms);
  EXPECT_EQ(metric_value("concurrency_permit_total_hold_time_seconds", "client_id=\"holder\""), 2500);
}

TEST(IsolateMetrics, FunctionPathTraceEvent) {
  struct Collector : common::tracing::SpanReporter {
    std::vector<common::tracing::SpanRecord> spans;
    void report(std::vector<common::tracing::SpanRecord> s) override {
      for (auto& r : s) spans.push_back(std::move(r));
    }
  };
  auto collector = std::make_shared<Collector>();
  common::tracing::set_span_reporter(collector);
  auto path = [](std::string component, std::string udf) {
    return common::components::CanonicalizedComponentFunctionPath{
        component.empty() ? common::components::ComponentPath::root()
                          : common::components::ComponentPath::from_str(component),
        sync_types::CanonicalizedUdfPath::from_str(udf)};
  };
  record_component_function_path(path("", "messages:list"));  // no span: nothing
  {
    auto root = common::tracing::Span::new_root("request");
    common::tracing::LocalParentGuard guard(root);
    record_component_function_path(path("", "messages:list"));
    record_component_function_path(path("waitlist", "queue.js:join"));
  }
  common::tracing::set_span_reporter(nullptr);
  ASSERT_EQ(collector->spans.size(), 1u);
  const auto& events = collector->spans[0].events;
  ASSERT_EQ(events.size(), 2u);
  using Props = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(events[0].name, "component_function_path");
  EXPECT_EQ(events[0].properties, (Props{{"udf_path", "messages.js:list"}}));
  EXPECT_EQ(events[1].properties, (Props{{"udf_path", "queue.js:join"}, {"component", "waitlist"}}));
}

TEST(IsolateMetrics, EveryFamilyPassesPromtool) {
  const std::string promtool = QUORVA_PROMTOOL;
  ASSERT_FALSE(promtool.empty()) << "promtool not found: run scripts/install-deps";
  // One recording of every metric.
  for (int r = 0; r < 6; ++r) (void)rejected_before_execution_error(static_cast<RejectionReason>(r));
  (void)execute_full_error();
  { auto t = queue_timer(); }
  { auto t = create_isolate_timer(); }
  { auto t = destroy_isolate_timer(); }
  { auto t = create_context_timer(); }
  finish_udf_fetch_timer(udf_fetch_timer(), 10);
  finish_udf_fetch_timer(udf_fetch_timer(), std::nullopt);
  { auto t = context_build_timer(); }
  { auto t = create_code_cache_timer(); }
  { auto t = instantiate_module_timer(); }
  { auto t = evaluate_module_timer(); }
  { auto t = syscall_timer("1.0/queryStream"); }
  { auto t = async_syscall_timer("1.0/db/get"); }
  { auto t = op_timer("console/message"); }
  { auto t = lookup_source_timer(true); }
  { auto t = compile_module_timer(false); }
  { auto t = eval_user_module_timer(UdfType::Mutation, false); }
  concurrency_permit_acquire_timer().finish(true);
  { auto t = concurrency_permit_acquire_timer(); }
  finish_service_request_timer(service_request_timer(UdfType::Query), RequestOutcome::Success);
  log_run_udf(UdfType::Query, UdfType::Mutation, true, false);
  log_result_length("{}");
  log_argument_length("[]");
  log_user_function_execution_time(UdfType::Action, 5ms);
  log_worker_stolen(3s);
  log_pool_max("ostrel", 300);
  log_pool_running_count("ostrel", 2, "app");
  log_aggregated_heap_stats(IsolateHeapStats{1, 2, 3, 4, 5, 6, 7, 8, 9});
  log_heap_statistics(v8::HeapStatistics());
  log_recreate_isolate("idle_timeout");
  log_modules_registered(UdfType::Query, false, 3, 1000);
  log_reusable_context_init(UdfType::Query, true);
  log_unawaited_pending_op(2, "action");
  log_normalize_id_old_format("v5");
  log_component_get_user_identity(false);
  log_concurrency_permit_used("app", 5ms);
  log_isolate_request_cancelled();
  log_user_timeout();
  log_system_timeout();
  log_source_map_missing();
  log_source_map_token_lookup_failed();
  log_source_map_origin_in_separate_module();
  log_promise_rejected_after_resolved();
  log_promise_resolved_after_resolved();
  log_promise_handler_added_after_reject();
  log_http_action_with_unknown_identity();
  log_array_buffer_oom();
  log_isolate_out_of_memory();
  log_source_map_failure("boom", errors::Error("no map"));
  log_log_line(std::string(kDirectFunctionCallLink));

  std::string text = ::quorva::metrics::QUORVA_METRICS_REGISTRY->gather_text();
  const std::string prefix = ::quorva::metrics::QUORVA_METRICS_REGISTRY->prefix() + "_";
  for (const char* family :
       {"udf_queue_seconds", "udf_execute_full_total", "udf_rejected_before_execution_total",
        "udf_service_request_seconds", "udf_isolate_build_seconds", "reusable_context_init_total",
        "udf_isolate_arguments_bytes", "udf_isolate_result_bytes", "user_function_execution_seconds",
        "udf_user_timeout_total", "udf_system_timeout_total", "isolate_request_canceled_total",
        "run_udf_total", "isolate_pool_max_info", "isolate_pool_running_count_info",
        "isolate_scheduler_stolen_worker_age_seconds", "concurrency_permit_acquire_seconds",
        "concurrency_permit_total_hold_time_seconds", "create_isolate_seconds", "destroy_isolate_seconds",
        "recreate_isolate_total", "create_context_seconds", "isolate_heap_size_bytes",
        "isolate_heap_size_executable_bytes", "isolate_physical_size_bytes", "isolate_available_size_bytes",
        "isolate_used_heap_size_bytes", "isolate_heap_size_limit_bytes", "isolate_malloced_memory_bytes",
        "isolate_external_memory_bytes", "isolate_peak_malloced_memory_bytes",
        "isolate_native_context_total", "isolate_detached_context_total",
        "isolate_global_handles_size_bytes", "isolate_total_heap_size_bytes",
        "isolate_total_heap_size_executable_bytes", "isolate_total_physical_size_bytes",
        "isolate_total_used_heap_size_bytes", "isolate_total_external_memory_bytes",
        "isolate_total_malloced_memory_bytes", "isolate_total_array_buffer_memory_bytes",
        "array_buffer_oom_total", "isolate_out_of_memory_total", "udf_isolate_lookup_source_seconds",
        "udf_isolate_compile_module_seconds", "create_code_cache_seconds",
        "udf_isolate_instantiate_module_seconds", "udf_isolate_evaluate_module_seconds",
        "udf_isolate_load_user_modules_seconds", "udf_isolate_modules_registered_total",
        "udf_isolate_modules_registered_source_bytes", "udf_syscall_seconds", "udf_async_syscall_seconds",
        "udf_op_seconds", "udf_unawaited_op_total", "udf_fetch_seconds", "udf_fetch_total",
        "udf_fetch_bytes_total", "source_map_missing_total", "source_map_token_lookup_failed_total",
        "source_map_origin_in_separate_module_total", "udf_source_map_failure_total",
        "promise_rejected_after_resolved_total", "promise_resolved_after_resolved_total",
        "promise_handler_added_after_reject_total", "component_get_user_identity_total",
        "http_action_with_unknown_identity_total", "normalize_id_old_format_total",
        "isolate_direct_function_call_total"}) {
    EXPECT_NE(text.find("# TYPE " + prefix + family + " "), std::string::npos) << family;
  }
  EXPECT_NE(text.find("# HELP " + prefix + "isolate_total_heap_size_executable_bytes Total isolate executable heap siz across all isolates \n"),
            std::string::npos);

  const ::quorva::metrics::testing::PromtoolReport result =
      ::quorva::metrics::testing::promtool_check(promtool, text);
  // Lint notes on the names and help texts that the metric definitions fix are accepted.
  std::istringstream lines(result.output);
  std::string line;
  bool only_accepted = true;
  std::vector<std::string> accepted_notes = {
      "non-counter metrics should not have \"_total\" suffix",
      "counter metrics should have \"_total\" suffix",
      "metric names should be written in 'snake_case' not 'camelCase'",
  };
  while (std::getline(lines, line)) {
    if (line.empty()) continue;
    bool ok = false;
    for (const std::string& note : accepted_notes) ok = ok || line.find(note) != std::string::npos;
    if (!ok) {
      only_accepted = false;
      ADD_FAILURE() << "promtool: " << line;
    }
  }
  EXPECT_TRUE(result.exit_code == 0 || (only_accepted && result.exit_code == 3)) << result.output;
}

}  // namespace metrics_test
}  // namespace
}  // namespace quorva::isolate

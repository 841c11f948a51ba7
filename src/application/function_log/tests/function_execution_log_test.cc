#include "application/function_log/function_execution_log.h"

// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <gtest/gtest.h>

#include "application/function_log/dashboard_metrics.h"
#include "application/function_log/tests/records_fixture.h"

namespace quorva::application::function_log {
namespace {
namespace function_execution_log_test {

namespace ls = events::log_streaming;
using common::functions::RoutableMethod;
using namespace std::chrono_literals;
using testing::line;
using testing::path;
using testing::RecordingSender;
using testing::RecordingUsageCounter;
using Topic = ls::LogTopic;

struct Fixture {
  std::shared_ptr<runtime::TestRuntime> rt = runtime::TestRuntime::make();
  std::shared_ptr<RecordingSender> sender = std::make_shared<RecordingSender>();
  std::shared_ptr<RecordingUsageCounter> usage = std::make_shared<RecordingUsageCounter>();
  FunctionExecutionLog log{rt, usage, sender};

  ~Fixture() {
    log.shutdown();
    rt->run_until_idle();
  }

  udf::UdfOutcome query_outcome(CanonicalizedComponentFunctionPath p, bool fail = false) {
    auto o = udf::UdfOutcome::from_error(
        errors::JsError("boom"), std::move(p),
        sync_types::SerializedArgs::from_json(json::Value(json::Array{})),
        common::identity::InertIdentity::System{}, *rt, std::nullopt);
    if (!fail) o.result = udf::PackedResult::from_stored_text("42");
    o.log_lines.push(line("printed", 1));
    return o;
  }
  udf::ValidatedUdfOutcome mutation_outcome(CanonicalizedComponentFunctionPath p) {
    auto o = udf::ValidatedUdfOutcome::from_error(
        errors::JsError("boom"), std::move(p),
        sync_types::SerializedArgs::from_json(json::Value(json::Array{})),
        common::identity::InertIdentity::System{}, *rt, std::nullopt);
    o.result = udf::PackedResult::from_stored_text("null");
    return o;
  }
  udf::HttpActionOutcome http_outcome(HttpActionRoute route) {
    udf::HttpActionRequestHead head{
        {}, *url::Url::parse("http://127.0.0.1/api/hello"), boost::beast::http::verb::get};
    return udf::HttpActionOutcome::make(route, head, common::identity::InertIdentity::System{},
                                        runtime::UnixTimestamp::from_secs(1),
                                        udf::HttpActionStreamed{}, std::nullopt, std::nullopt,
                                        sync_types::Duration());
  }
  ExecutionContext context() { return testing::context(*rt); }
  FunctionCaller caller() {
    return FunctionCaller::HttpApi{common::version::ClientVersion::unknown()};
  }

  std::vector<FunctionExecutionPart> entries() { return rt->block_on(log.stream_parts(-1)).first; }
  float counter(const std::string& name) {
    auto store = log.metrics_snapshot();
    auto now = *runtime::UnixTimestamp::from_system_time(rt->system_time());
    float sum = 0;
    for (const auto* b : store.query_counter(name, store.base_ts(), now + 1s)) sum += b->value;
    return sum;
  }
};

TEST(FunctionExecutionLog, QueriesCountCacheHitsAndMissesAndUsage) {
  Fixture f;
  const auto p = path("messages.js:list");
  const UdfIdentifier id(p);
  auto tracker = database::UsageStatsTracker::make();
  tracker->track_database_egress(p.component, value::TableName::from_str("messages"), 100, false);
  TablesTouched tables{{value::TableName::from_str("messages"), database::TableStats{3, 1}}};
  f.rt->block_on(f.log.log_query(f.query_outcome(p), tables, true, 5ms, f.caller(), tracker,
                                 f.context(), kQueryRunReasonNone));
  f.rt->block_on(f.log.log_query(f.query_outcome(p, true), {}, false, 5ms, f.caller(), tracker,
                                 f.context(), kQueryRunReasonNone));
  f.rt->block_on(f.log.log_mutation(f.mutation_outcome(path("messages.js:send")), {}, 1ms,
                                    f.caller(), nullptr, f.context(), std::nullopt, std::nullopt));

  EXPECT_EQ(f.counter(udf_invocations_metric(id)), 2);
  EXPECT_EQ(f.counter(udf_cache_hits_metric(id)), 1);
  EXPECT_EQ(f.counter(udf_cache_misses_metric(id)), 1);
  EXPECT_EQ(f.counter(udf_errors_metric(id)), 1);
  EXPECT_EQ(f.counter(table_rows_read_metric(value::TableName::from_str("messages"))), 3);
  EXPECT_EQ(f.counter(table_rows_written_metric(value::TableName::from_str("messages"))), 1);
  const UdfIdentifier send(path("messages.js:send"));
  EXPECT_EQ(f.counter(udf_cache_hits_metric(send)) + f.counter(udf_cache_misses_metric(send)), 0);

  // The mutation had no tracker: not tracked, totals zero.
  ASSERT_EQ(f.usage->calls.size(), 2u);
  EXPECT_EQ(f.usage->calls[0].call_type, "cached_query");
  EXPECT_TRUE(f.usage->calls[0].success);
  EXPECT_EQ(f.usage->calls[1].call_type, "uncached_query");
  EXPECT_FALSE(f.usage->calls[1].success);
  EXPECT_EQ(f.usage->calls[0].function, "messages.js:list");
  ASSERT_EQ(f.usage->calls[0].stats.database_egress.size(), 1u);
  EXPECT_EQ(f.usage->calls[0].stats.database_egress.begin()->second, 100u);

  auto entries = f.entries();
  ASSERT_EQ(entries.size(), 3u);
  const auto& cached = std::get<FunctionExecution>(entries[0]);
  EXPECT_TRUE(cached.cached_result);
  EXPECT_EQ(cached.usage_stats.database_read_bytes, 100u);
  EXPECT_EQ(cached.return_bytes, 2u);
  EXPECT_EQ(std::get<FunctionExecution>(entries[1]).return_bytes, std::nullopt);
  EXPECT_EQ(std::get<FunctionExecution>(entries[2]).usage_stats, UsageTotals{});

  // Queries and mutations send their console lines with the record.
  EXPECT_EQ(f.sender->topics(), (std::vector<Topic>{Topic::Console, Topic::FunctionExecution,
                                                    Topic::Console, Topic::FunctionExecution,
                                                    Topic::Exception, Topic::FunctionExecution}));
}

TEST(FunctionExecutionLog, SystemModulesAreOnlyCountedInUsage) {
  Fixture f;
  auto tracker = database::UsageStatsTracker::make();
  f.rt->block_on(f.log.log_query(f.query_outcome(path("_system/cli/tables.js:list")), {}, false,
                                 1ms, f.caller(), tracker, f.context(), kQueryRunReasonNone));
  f.log.log_action_progress(path("_system/cli/x.js:run"), runtime::UnixTimestamp::from_secs(1),
                            f.context(), LogLines({line("x", 1)}), ModuleEnvironment::Isolate);
  EXPECT_EQ(f.usage->calls.size(), 1u);
  EXPECT_TRUE(f.sender->batches().empty());
  EXPECT_TRUE(
      f.log.metrics_snapshot().metric_names_for_type(udf_metrics::MetricType::Counter).empty());
  f.log.log_action_progress(path("app.js:run"), runtime::UnixTimestamp::from_secs(1), f.context(),
                            LogLines({line("x", 1)}), ModuleEnvironment::Isolate);
  EXPECT_EQ(f.entries().size(), 1u);  // only the user module's progress
}

TEST(FunctionExecutionLog, HttpActions) {
  Fixture f;
  auto tracker = database::UsageStatsTracker::make();
  const HttpActionRoute matched(RoutableMethod::Get, "/api/hello");
  const HttpActionRoute unmatched(RoutableMethod::Post, "/nowhere", false);
  const value::Sha256Digest body = value::Sha256::hash(std::string_view("Not found"));
  f.rt->block_on(f.log.log_http_action(f.http_outcome(matched), HttpActionStatusCode{404},
                                       LogLines({line("x", 1)}), 1ms,
                                       FunctionCaller::HttpEndpoint{}, tracker, f.context(), body));
  f.rt->block_on(f.log.log_http_action(f.http_outcome(unmatched), errors::JsError("no route"),
                                       LogLines(), 1ms, FunctionCaller::HttpEndpoint{}, tracker,
                                       f.context(), value::Sha256Digest()));

  ASSERT_EQ(f.usage->calls.size(), 2u);
  EXPECT_FALSE(f.usage->calls[0].success);  // 404 is not a success for usage ...
  EXPECT_EQ(f.usage->calls[0].call_type, "http_action");
  EXPECT_EQ(f.usage->calls[0].function, "/api/hello");
  EXPECT_EQ(f.usage->calls[1].function, "/nowhere");
  // The usage record carries the digest of the body the client got.
  EXPECT_EQ(f.usage->calls[0].response_sha256, body.as_hex());
  EXPECT_EQ(f.usage->calls[1].response_sha256, std::string(64, '0'));
  const UdfIdentifier id(matched);
  EXPECT_EQ(f.counter(udf_invocations_metric(id)), 1);
  EXPECT_EQ(f.counter(udf_errors_metric(id)), 0);  // ... nor an error of the run
  // The unmatched request records no series at all.
  EXPECT_EQ(f.log.metrics_snapshot().metric_names_for_type(udf_metrics::MetricType::Counter).size(),
            1u);
  // Console lines of HTTP actions go out as progress, not with the record.
  EXPECT_EQ(f.sender->topics(), (std::vector<Topic>{Topic::FunctionExecution,
                                                    Topic::FunctionExecution, Topic::Exception}));
}

TEST(FunctionExecutionLog, SystemErrorsAreRecorded) {
  Fixture f;
  const errors::Error error("database is gone");
  const auto start = f.rt->monotonic_now();
  f.rt->advance(10ms);
  f.rt->block_on(f.log.log_query_system_error(
      error, path("m.js:q"), sync_types::SerializedArgs::from_json(json::Value(json::Array{})),
      common::identity::Identity::system(), start, f.caller(), f.context()));
  f.rt->block_on(f.log.log_mutation_system_error(
      error, path("m.js:m"), sync_types::SerializedArgs::from_json(json::Value(json::Array{})),
      common::identity::Identity::system(), start, f.caller(), f.context(), 3, 1));
  f.rt->block_on(f.log.log_action_system_error(
      error, path("m.js:a"), sync_types::SerializedArgs::from_json(json::Value(json::Array{})),
      common::identity::Identity::system(), start, f.caller(), f.context()));
  udf::HttpActionRequestHead head{
      {}, *url::Url::parse("http://127.0.0.1/x"), boost::beast::http::verb::put};
  f.rt->block_on(
      f.log.log_http_action_system_error(error, head, common::identity::Identity::system(), start,
                                         FunctionCaller::HttpEndpoint{}, LogLines(), f.context(),
                                         value::Sha256Digest()));
  auto entries = f.entries();
  ASSERT_EQ(entries.size(), 4u);
  std::vector<UdfType> kinds;
  for (const auto& p : entries) {
    const auto& e = std::get<FunctionExecution>(p);
    kinds.push_back(e.udf_type);
    EXPECT_TRUE(e.params.has_error());
    EXPECT_NEAR(e.execution_time, 0.010, 1e-9);
  }
  EXPECT_EQ(kinds, (std::vector<UdfType>{UdfType::Query, UdfType::Mutation, UdfType::Action,
                                         UdfType::HttpAction}));
  const auto& mutation = std::get<FunctionExecution>(entries[1]);
  EXPECT_EQ(mutation.mutation_queue_length, 3u);
  EXPECT_EQ(mutation.mutation_retry_count, 1u);
  EXPECT_EQ(std::get<FunctionExecution>(entries[2]).environment, ModuleEnvironment::Invalid);
  EXPECT_EQ(std::get<FunctionExecution>(entries[3]).params.identifier_str(), "PUT /x");
}

TEST(FunctionExecutionLog, ConflictsCarryTheirInformation) {
  Fixture f;
  errors::OccInfo occ{std::string("messages"), std::string("doc-id"), std::string("m.js:send"),
                      std::nullopt, 2};
  f.rt->block_on(f.log.log_mutation_occ_error(f.mutation_outcome(path("m.js:send")), {}, 1ms,
                                              f.caller(), nullptr, f.context(), occ, true, 4, 2));
  auto entries = f.entries();
  ASSERT_EQ(entries.size(), 1u);
  const auto& e = std::get<FunctionExecution>(entries[0]);
  EXPECT_EQ(e.occ_info, occ);
  EXPECT_TRUE(e.will_retry);
  EXPECT_EQ(e.mutation_queue_length, 4u);
  const auto batches = f.sender->batches();
  const auto& fe = std::get<ls::FunctionExecution>(batches.back().back().payload);
  EXPECT_EQ(fe.occ_info, occ);
  EXPECT_TRUE(fe.will_retry);
}

TEST(FunctionExecutionLog, AConflictIsCountedInUsageWithItsRetries) {
  Fixture f;
  auto tracker = database::UsageStatsTracker::make();
  // The conflict error carries no retry count; the mutation's own count fills it.
  errors::OccInfo occ{std::string("messages"), std::string("doc-id"), std::string("m.js:send"),
                      std::nullopt, std::nullopt};
  f.rt->block_on(f.log.log_mutation_occ_error(f.mutation_outcome(path("m.js:send")), {}, 1ms,
                                              f.caller(), tracker, f.context(), occ, false, 1, 3));
  ASSERT_EQ(f.usage->calls.size(), 1u);
  const auto& call = f.usage->calls[0];
  EXPECT_EQ(call.call_type, "mutation");
  EXPECT_EQ(call.function, "m.js:send");
  ASSERT_TRUE(call.occ.has_value());
  EXPECT_EQ(call.occ->table_name, "messages");
  EXPECT_EQ(call.occ->retry_count, 3u);
}

TEST(FunctionExecutionLog, KeepsTheNewestThousandCompletions) {
  Fixture f;
  const auto p = path("m.js:f");
  auto progress = [&](std::string text) {
    f.log.log_action_progress(p, runtime::UnixTimestamp::from_secs(1), f.context(),
                              LogLines({line(std::move(text), 1)}), ModuleEnvironment::Isolate);
  };
  auto complete = [&](int i) {
    auto o = f.query_outcome(p);
    o.result = udf::PackedResult::from_stored_text(std::to_string(i));
    f.rt->block_on(
        f.log.log_query(o, {}, false, 1ms, f.caller(), nullptr, f.context(), kQueryRunReasonNone));
  };
  progress("before the first");
  complete(0);
  progress("after the first");
  for (int i = 1; i < 1000; ++i) complete(i);
  EXPECT_EQ(f.entries().size(), 1002u);

  complete(1000);  // the oldest completion goes, with the progress in front of it
  auto entries = f.entries();
  ASSERT_EQ(entries.size(), 1001u);
  const auto& front = std::get<FunctionExecutionProgress>(entries.front());
  EXPECT_EQ(front.log_lines.lines()[0].structured()->joined_messages(), "after the first");
  auto returned = [](const FunctionExecutionPart& part) {
    return std::get<FunctionExecution>(part).return_bytes;
  };
  EXPECT_EQ(returned(entries[1]), 1u);      // "1"
  EXPECT_EQ(returned(entries.back()), 4u);  // "1000"
}

TEST(FunctionExecutionLog, StreamsWaitAndResumeFromTheirCursor) {
  Fixture f;
  const auto p = path("jobs.js:run");
  // Both reads wait on an empty log.
  std::optional<std::pair<std::vector<FunctionExecution>, double>> completions;
  std::optional<std::pair<std::vector<FunctionExecutionPart>, double>> parts;
  auto h1 = f.rt->spawn("reader",
                        [&]() -> runtime::Future<void> { completions = co_await f.log.stream(0); });
  auto h2 = f.rt->spawn("reader",
                        [&]() -> runtime::Future<void> { parts = co_await f.log.stream_parts(0); });
  f.rt->run_until_idle();
  EXPECT_FALSE(completions || parts);

  f.log.log_action_progress(p, runtime::UnixTimestamp::from_secs(1), f.context(),
                            LogLines({line("one", 1)}), ModuleEnvironment::Node);
  f.rt->run_until_idle();
  // The completions reader found only progress: an empty list and an advanced cursor.
  ASSERT_TRUE(completions && parts);
  EXPECT_TRUE(completions->first.empty());
  ASSERT_EQ(parts->first.size(), 1u);
  const double first_key = parts->second;
  EXPECT_EQ(completions->second, first_key);

  f.log.log_action_progress(p, runtime::UnixTimestamp::from_secs(2), f.context(),
                            LogLines({line("two", 2)}), ModuleEnvironment::Node);
  auto next = f.rt->block_on(f.log.stream_parts(first_key));
  ASSERT_EQ(next.first.size(), 1u);
  EXPECT_GT(next.second, first_key);  // the same millisecond still gives a greater key

  auto outcome = udf::ValidatedActionOutcome::from_error(
      errors::JsError("x"), p, sync_types::SerializedArgs::from_json(json::Value(json::Array{})),
      common::identity::InertIdentity::System{}, *f.rt, std::nullopt);
  f.rt->block_on(f.log.log_action(
      ActionCompletion{outcome, 1ms, runtime::UnixTimestamp::from_secs(1), ModuleEnvironment::Node,
                       64, f.context(), FunctionCaller::Action{std::nullopt, std::nullopt},
                       LogLines({line("one", 1), line("two", 2)})},
      nullptr));

  auto all = f.rt->block_on(f.log.stream_parts(0));
  ASSERT_EQ(all.first.size(), 3u);
  const auto& done = std::get<FunctionExecution>(all.first[2]);
  EXPECT_TRUE(done.log_lines.empty());  // its lines came as progress
  auto only = f.rt->block_on(f.log.stream(0));
  ASSERT_EQ(only.first.size(), 1u);
  EXPECT_EQ(only.first[0].log_lines.lines().size(), 2u);
  EXPECT_EQ(only.second, all.second);

  // A cursor just below the newest key returns exactly that entry; at it, the read waits.
  auto last = f.rt->block_on(f.log.stream_parts(std::nextafter(all.second, 0.0)));
  EXPECT_EQ(last.first.size(), 1u);
  std::optional<double> later;
  auto h3 = f.rt->spawn("reader", [&]() -> runtime::Future<void> {
    later = (co_await f.log.stream_parts(all.second)).second;
  });
  f.rt->run_until_idle();
  EXPECT_FALSE(later);
  f.rt->block_on(f.log.log_query(f.query_outcome(path("m.js:q")), {}, false, 1ms, f.caller(),
                                 nullptr, f.context(), kQueryRunReasonNone));
  f.rt->run_until_idle();
  ASSERT_TRUE(later);
  EXPECT_GT(*later, all.second);
  // A query's completion keeps its lines in the parts view.
  auto q = f.rt->block_on(f.log.stream_parts(all.second));
  EXPECT_EQ(std::get<FunctionExecution>(q.first[0]).log_lines.lines().size(), 1u);
}

TEST(FunctionExecutionLog, ConcurrencyStatsOnlyWhenTheFiguresChange) {
  Fixture f;
  auto stats_events = [&] {
    size_t n = 0;
    for (auto t : f.sender->topics()) n += t == Topic::ConcurrencyStats;
    return n;
  };
  f.rt->advance(61s);
  EXPECT_EQ(stats_events(), 0u);  // zero both buckets
  f.log.log_outstanding_functions(3, ModuleEnvironment::Isolate, UdfType::Query, false);
  f.log.log_outstanding_functions(1, ModuleEnvironment::Node, UdfType::Action, true);
  f.rt->advance(60s);
  ASSERT_EQ(stats_events(), 1u);
  const auto batches = f.sender->batches();
  const auto& stats = std::get<ls::ConcurrencyStats>(batches.back().back().payload);
  EXPECT_EQ(stats.query.num_running, 3u);
  EXPECT_EQ(stats.node_action.num_queued, 1u);
  EXPECT_EQ(stats.mutation.num_running, 0u);
  f.log.log_outstanding_functions(3, ModuleEnvironment::Isolate, UdfType::Query, false);
  f.log.log_outstanding_functions(1, ModuleEnvironment::Node, UdfType::Action, true);
  f.rt->advance(60s);
  EXPECT_EQ(stats_events(), 1u);  // the same figures as the bucket before

  f.log.shutdown();
  f.rt->advance(120s);
  EXPECT_EQ(stats_events(), 1u);
  f.rt->block_on(f.log.log_query(f.query_outcome(path("m.js:q")), {}, false, 1ms, f.caller(),
                                 nullptr, f.context(), kQueryRunReasonNone));
  EXPECT_EQ(f.entries().size(), 1u);  // logging goes on after shutdown
}

}  // namespace function_execution_log_test
}  // namespace
}  // namespace quorva::application::function_log

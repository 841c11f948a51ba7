// The recorder converts usage events into amounts of the limit metrics, feeds the meter and
// forwards every batch.
#include <gtest/gtest.h>

// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <limits>

#include "runtime/testing.h"
#include "usage_limits/recorder.h"

namespace quorva::usage_limits {
namespace {
namespace recorder_test {

namespace ev = events::usage;
using M = UsageLimitMetric;

ev::FunctionCall call(std::string call_type, std::string environment, uint64_t memory_mb,
                      uint64_t duration_ms, std::optional<uint64_t> user_ms, bool user_call) {
  ev::FunctionCall c;
  c.call_type = std::move(call_type);
  c.environment = std::move(environment);
  c.memory_used_mb = memory_mb;
  c.duration_millis = duration_ms;
  c.user_execution_time_millis = user_ms;
  c.is_user_call = user_call;
  return c;
}

TEST(UsageDeltasTest, EachEventKindAndItsDeltas) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  ev::DatabaseBandwidth db;
  db.ingress = 1000;  // first accounting: no limit
  db.ingress_v2 = 5;
  db.egress_v2 = 6;
  ev::DatabaseBandwidth huge;
  huge.ingress_v2 = kMax;
  huge.egress_v2 = 2;
  ev::TextQuery text;
  text.bytes_searched = 1073741824;
  ev::VectorQuery vector;
  vector.bytes_searched = 536870912;
  ev::FunctionStorageCalls storage_calls;
  storage_calls.count = 3;
  ev::FunctionStorageBandwidth storage_bytes;
  storage_bytes.ingress = 50;  // file ingress: no limit
  storage_bytes.egress = 7;
  ev::StorageBandwidth outside;
  outside.egress = 8;
  ev::NetworkBandwidth fetch;
  fetch.egress = 9;

  struct Case {
    std::string name;
    ev::UsageEvent event;
    std::vector<MetricDelta> deltas;
  };
  const std::vector<Case> cases = {
      {"isolate action", call("action", "isolate", 512, 2000, 500, true),
       {{M::FunctionCalls, 1.0}, {M::ActionComputeQuorvaGbHours, 1.0},
        {M::ActionComputeCpuGbHours, 0.25}}},
      {"node action", call("action", "node", 512, 2000, 500, true),
       {{M::FunctionCalls, 1.0}, {M::ActionComputeNodeJsGbHours, 1.0}}},
      {"action of an invalid environment", call("action", "invalid", 512, 2000, 500, true),
       {{M::FunctionCalls, 1.0}}},
      {"http action", call("http_action", "isolate", 1024, 1000, std::nullopt, true),
       {{M::FunctionCalls, 1.0}, {M::ActionComputeQuorvaGbHours, 1.0}}},
      {"mutation", call("mutation", "isolate", 1024, 3600, std::nullopt, true),
       {{M::FunctionCalls, 1.0}, {M::QueryMutationComputeGbHours, 3.6}}},
      {"system call", call("uncached_query", "isolate", 1024, 1000, std::nullopt, false),
       {{M::QueryMutationComputeGbHours, 1.0}}},
      {"cached query", call("cached_query", "isolate", 0, 0, std::nullopt, true),
       {{M::FunctionCalls, 1.0}, {M::QueryMutationComputeGbHours, 0.0}}},
      {"database bandwidth", db, {{M::DatabaseIoGb, 11.0}}},
      {"database bandwidth beyond 64 bits", huge, {{M::DatabaseIoGb, static_cast<double>(kMax)}}},
      {"text query", text, {{M::SearchQueryGb, 1.0}}},
      {"vector query", vector, {{M::SearchQueryGb, 0.5}}},
      {"storage calls of a function", storage_calls, {{M::FunctionCalls, 3.0}}},
      {"storage bytes of a function", storage_bytes, {{M::DataEgressGb, 7.0}}},
      {"a storage call outside functions", ev::StorageCall{}, {{M::FunctionCalls, 1.0}}},
      {"storage bytes outside functions", outside, {{M::DataEgressGb, 8.0}}},
      {"fetch", fetch, {{M::DataEgressGb, 9.0}}},
      {"audit log traffic", ev::AuditLogBandwidth{"id", "f", std::nullopt, 100}, {}},
      {"vector bandwidth", ev::VectorBandwidth{"id", "f", "t", std::nullopt, 1, 2, 3}, {}},
      {"a gauge", ev::CurrentFileStorage{"dummy_tag", 5, 5, 0, 0}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(usage_deltas({c.event}), c.deltas);
  }
}

class RecordingLogger final : public ev::UsageEventLogger {
 public:
  std::string debug_string() const override { return "RecordingLogger"; }
  runtime::Future<void> record_async(std::vector<ev::UsageEvent> events) override {
    batches.push_back(std::move(events));
    co_return;
  }
  runtime::Future<void> shutdown() override {
    shut_down = true;
    co_return;
  }
  std::vector<std::vector<ev::UsageEvent>> batches;
  bool shut_down = false;
};

TEST(UsageLimitRecorderTest, FeedsTheMeterThenForwardsTheBatchUnchanged) {
  auto rt = runtime::TestRuntime::make();
  auto meter = std::make_shared<UsageMeter>(rt->system_time());
  auto inner = std::make_shared<RecordingLogger>();
  UsageLimitRecorder recorder(rt, meter, inner);
  EXPECT_EQ(recorder.debug_string(), "UsageLimitRecorder { .. }");

  std::vector<ev::UsageEvent> batch = {call("mutation", "isolate", 1024, 3600, std::nullopt, true),
                                       ev::StorageCall{}};
  rt->block_on(recorder.record_async(batch));
  rt->block_on(recorder.record_async({}));
  rt->block_on(recorder.record_async({ev::CurrentBackendState{"none", "none", "paused"}}));
  ASSERT_EQ(inner->batches.size(), 3u);
  EXPECT_EQ(inner->batches[0], batch);
  EXPECT_TRUE(inner->batches[1].empty());

  const auto snapshot = meter->usage_snapshot(rt->system_time());
  EXPECT_EQ(snapshot[0].second, (MetricWindowUsage{2, 2}));        // function calls
  EXPECT_EQ(snapshot[4].second, (MetricWindowUsage{3.6, 3.6}));    // query and mutation compute
  for (size_t i : {1, 2, 3, 5, 6, 7}) EXPECT_EQ(snapshot[i].second, (MetricWindowUsage{0, 0}));

  rt->block_on(recorder.shutdown());
  EXPECT_TRUE(inner->shut_down);
}

}  // namespace recorder_test
}  // namespace
}  // namespace quorva::usage_limits

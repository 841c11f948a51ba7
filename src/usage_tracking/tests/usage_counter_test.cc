// The usage counter turns finished calls, and storage calls outside functions, into usage events.
#include "usage_tracking/usage_counter.h"

// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <gtest/gtest.h>

#include <sstream>

#include "base/log/log.h"
#include "metrics/reporting.h"
#include "runtime/testing.h"
#include "value/sha256.h"

namespace quorva::usage_tracking {
namespace {
namespace usage_counter_test {

using common::components::ComponentPath;
using common::execution_context::ExecutionId;
using common::execution_context::RequestId;
using common::functions::UdfIdentifier;
using database::FunctionUsageStats;
using events::usage::CallType;
using events::usage::UsageEvent;
namespace ev = events::usage;

class RecordingLogger final : public ev::UsageEventLogger {
 public:
  std::string debug_string() const override { return "RecordingLogger"; }
  runtime::Future<void> record_async(std::vector<UsageEvent> events) override {
    batches.push_back(std::move(events));
    co_return;
  }
  runtime::Future<void> shutdown() override { co_return; }
  std::vector<std::vector<UsageEvent>> batches;
};

// The value of an unlabelled counter as the process registry shows it.
double counter_value(std::string_view name) {
  std::istringstream text(metrics::QUORVA_METRICS_REGISTRY->gather_text());
  const std::string needle = "_" + std::string(name);
  for (std::string line; std::getline(text, line);) {
    if (line.starts_with("#")) continue;
    const size_t at = line.find(needle);
    if (at == std::string::npos) continue;
    const char next = line[at + needle.size()];
    if (next != ' ' && next != '{') continue;
    return std::stod(line.substr(line.rfind(' ') + 1));
  }
  return 0;
}

}  // namespace usage_counter_test
}  // namespace
}  // namespace quorva::usage_tracking

namespace quorva::events::usage {
// Readable failures of call events.
void PrintTo(const FunctionCall& c, std::ostream* os) {
  auto opt = [](const auto& o) {
    std::ostringstream s;
    if (o) s << *o; else s << "none";
    return s.str();
  };
  *os << "{id=" << c.id << " request=" << c.request_id << " status=" << c.status
      << " udf=" << c.udf_id << " kind=" << c.udf_kind << " type=" << c.call_type
      << " env=" << c.environment << " component=" << opt(c.component_path)
      << " memory=" << c.memory_used_mb << " ms=" << c.duration_millis
      << " user_ms=" << opt(c.user_execution_time_millis) << " user_call=" << c.is_user_call
      << " sha=" << opt(c.response_sha256) << " occ=" << c.is_occ
      << " occ_table=" << opt(c.occ_table_name) << " occ_doc=" << opt(c.occ_document_id)
      << " occ_source=" << opt(c.occ_write_source) << " retries=" << opt(c.occ_retry_count)
      << "}";
}
}  // namespace quorva::events::usage

namespace quorva::usage_tracking {
namespace {
namespace usage_counter_test {

UdfIdentifier function(std::string_view path, std::string_view component = "") {
  return UdfIdentifier(common::components::CanonicalizedComponentFunctionPath{
      component.empty() ? ComponentPath::root() : ComponentPath::from_str(component),
      sync_types::CanonicalizedUdfPath::from_str(path)});
}

value::TableName table(std::string_view name) { return value::TableName::from_str(name); }

struct Fixture {
  std::shared_ptr<runtime::TestRuntime> rt = runtime::TestRuntime::make();
  std::shared_ptr<RecordingLogger> logger = std::make_shared<RecordingLogger>();
  UsageCounter counter{logger, rt};

  std::vector<UsageEvent> track(UdfIdentifier id, CallType type, bool success,
                                FunctionUsageStats stats = {}) {
    logger->batches.clear();
    rt->block_on(counter.track_call(std::move(id), ExecutionId::new_id(*rt),
                                    RequestId::from_str("quorva-request"), std::move(type),
                                    success, std::move(stats)));
    EXPECT_EQ(logger->batches.size(), 1u);
    return logger->batches.empty() ? std::vector<UsageEvent>{} : logger->batches[0];
  }
};

TEST(UsageCounterTest, TheCallEventOfEachKindOfCall) {
  using std::chrono::milliseconds;
  value::Sha256Digest digest = value::Sha256::hash(std::span<const uint8_t>());
  errors::OccInfo occ;
  occ.table_name = "messages";
  occ.document_id = "doc";
  occ.write_source = "send";
  occ.retry_count = 3;

  struct Case {
    std::string name;
    UdfIdentifier id;
    CallType type;
    bool success;
    ev::FunctionCall expected;
  };
  auto expect = [](std::string call_type, std::string udf_id) {
    ev::FunctionCall e;
    e.request_id = "quorva-request";
    e.status = "success";
    e.udf_id = std::move(udf_id);
    e.udf_kind = "function";
    e.call_type = std::move(call_type);
    e.environment = "isolate";
    e.is_user_call = true;
    return e;
  };
  std::vector<Case> cases;
  cases.push_back({"cached query", function("app.js:list"), CallType::CachedQuery{}, true,
                   expect("cached_query", "app.js:list")});
  {
    ev::FunctionCall e = expect("action", "app.js:send");
    e.environment = "node";
    e.memory_used_mb = 512;
    e.duration_millis = 2000;
    e.user_execution_time_millis = 500;
    e.component_path = "child";
    cases.push_back({"node action in a child component", function("app.js:send", "child"),
                     CallType::Action{milliseconds(2000), milliseconds(500), 512,
                                      common::functions::ModuleEnvironment::Node},
                     true, e});
  }
  {
    ev::FunctionCall e = expect("http_action", "/hook");
    e.udf_kind = "http";
    e.duration_millis = 7;
    e.memory_used_mb = 64;
    e.response_sha256 = digest.as_hex();
    cases.push_back({"http action",
                     UdfIdentifier(common::functions::HttpActionRoute(
                         common::functions::RoutableMethod::Post, "/hook")),
                     CallType::HttpAction{digest, std::chrono::microseconds(7999), std::nullopt,
                                          64},
                     true, e});
  }
  {
    ev::FunctionCall e = expect("mutation", "app.js:send");
    e.status = "failure";
    e.duration_millis = 3;
    e.is_occ = true;
    e.occ_table_name = "messages";
    e.occ_document_id = "doc";
    e.occ_write_source = "send";
    e.occ_retry_count = 3;
    cases.push_back({"mutation that conflicted", function("app.js:send"),
                     CallType::Mutation{occ, milliseconds(3), std::nullopt, 0}, false, e});
  }
  cases.push_back({"mutation without conflict", function("app.js:send"),
                   CallType::Mutation{std::nullopt, milliseconds(0), std::nullopt, 0}, true,
                   expect("mutation", "app.js:send")});
  {
    ev::FunctionCall e = expect("index_backfill", "_system_job/database_index_backfill");
    e.udf_kind = "_system_job";
    e.is_user_call = false;
    cases.push_back({"system job",
                     UdfIdentifier(UdfIdentifier::SystemJob{"database_index_backfill"}),
                     CallType::IndexBackfill{}, true, e});
  }
  {
    ev::FunctionCall e = expect("uncached_query", "_system/cli/tables.js:list");
    e.is_user_call = false;
    cases.push_back({"system function", function("_system/cli/tables.js:list"),
                     CallType::UncachedQuery{}, true, e});
  }

  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    std::vector<UsageEvent> events = f.track(c.id, c.type, c.success);
    ASSERT_EQ(events.size(), 1u);
    const auto* call = events[0].get_if<ev::FunctionCall>();
    ASSERT_NE(call, nullptr);
    ev::FunctionCall expected = c.expected;
    expected.id = call->id;
    EXPECT_EQ(call->id.size(), 36u);
    EXPECT_EQ(*call, expected);
  }
}

// The kinds of events of a batch, in order, each with its table or key.
std::vector<std::string> shape(const std::vector<UsageEvent>& events) {
  std::vector<std::string> out;
  for (const UsageEvent& e : events) {
    std::visit(
        [&](const auto& v) {
          using E = std::decay_t<decltype(v)>;
          auto where = [](const std::optional<std::string>& c) { return c.value_or("root"); };
          if constexpr (std::is_same_v<E, ev::FunctionCall>) {
            out.push_back("call");
          } else if constexpr (std::is_same_v<E, ev::FunctionStorageCalls>) {
            out.push_back("storage_calls " + where(v.component_path) + " " + v.call + " " +
                          std::to_string(v.count));
          } else if constexpr (std::is_same_v<E, ev::FunctionStorageBandwidth>) {
            out.push_back("storage_bandwidth " + where(v.component_path) + " " +
                          std::to_string(v.ingress) + "/" + std::to_string(v.egress));
          } else if constexpr (std::is_same_v<E, ev::DatabaseBandwidth>) {
            out.push_back("database " + where(v.component_path) + " " + v.table_name + " " +
                          std::to_string(v.ingress) + "," + std::to_string(v.ingress_v2) + "," +
                          std::to_string(v.egress) + "," + std::to_string(v.egress_v2) + "," +
                          std::to_string(v.egress_rows) + "," +
                          std::to_string(v.virtual_table_ingress) + "," +
                          std::to_string(v.virtual_table_egress));
          } else if constexpr (std::is_same_v<E, ev::InsightReadLimit>) {
            out.push_back("insight " + where(v.component_path));
          } else if constexpr (std::is_same_v<E, ev::VectorBandwidth>) {
            out.push_back("vector " + v.table_name + " " + std::to_string(v.ingress) + "," +
                          std::to_string(v.egress) + "," + std::to_string(v.index_ingress));
          } else if constexpr (std::is_same_v<E, ev::TextBandwidth>) {
            out.push_back("text " + v.table_name + " " + std::to_string(v.ingress));
          } else if constexpr (std::is_same_v<E, ev::TextQuery>) {
            out.push_back("text_query " + v.table_name + " " + v.index_name + " " +
                          std::to_string(v.num_searches) + "," + std::to_string(v.bytes_searched));
          } else if constexpr (std::is_same_v<E, ev::VectorQuery>) {
            out.push_back("vector_query " + v.index_name + " " + std::to_string(v.num_searches) +
                          "," + std::to_string(v.bytes_searched) + "," +
                          std::to_string(v.dimensions));
          } else if constexpr (std::is_same_v<E, ev::NetworkBandwidth>) {
            out.push_back("network " + v.url + " " + std::to_string(v.egress));
          } else if constexpr (std::is_same_v<E, ev::AuditLogBandwidth>) {
            out.push_back("audit " + std::to_string(v.egress));
          } else {
            out.push_back("other");
          }
        },
        e.variant());
  }
  return out;
}

TEST(UsageCounterTest, TrafficEventsFollowTheCallInAFixedOrder) {
  Fixture f;
  auto tracker = database::UsageStatsTracker::make();
  const ComponentPath root = ComponentPath::root();
  const ComponentPath child = ComponentPath::from_str("child");
  // Two tables in two components, counted out of order.
  tracker->track_database_egress(child, table("users"), 30, false);
  tracker->track_database_egress(root, table("users"), 20, false);
  tracker->track_database_egress(root, table("messages"), 10, false);
  tracker->track_database_egress_v2(root, table("messages"), 11, false);
  tracker->track_database_egress_rows(root, table("messages"), 2, false);
  tracker->track_database_ingress(child, table("users"), 5, false);
  tracker->track_database_ingress_v2(child, table("users"), 6, false);
  tracker->track_database_ingress_rows(child, table("users"), 1, false);
  tracker->track_virtual_table_egress(root, table("_storage"), 4);
  tracker->track_database_egress(root, table("_files"), 99, true);  // system: not counted
  tracker->track_vector_ingress(root, table("docs"), 8, 9, false);
  tracker->track_vector_egress(root, table("docs"), 7);
  tracker->track_vector_query(root, "docs.by_embedding", 100, 3);
  tracker->track_text_ingress(root, table("docs"), 12, false);
  tracker->track_text_query(root, "docs.search_body", 10);
  tracker->track_text_query(root, "docs.search_body", 5);
  tracker->track_fetch_egress("https://example.invalid", 13);
  tracker->track_audit_log_egress(1);
  {
    auto call = f.rt->block_on(tracker->track_storage_call(
        child, "store", common::types::StorageUuid::from_str("0b3e5e4c-1a1f-4c39-9d3c-2f1d6f7a8b90"),
        std::nullopt, value::Sha256Digest()));
    f.rt->block_on(call->track_storage_ingress(child, "store", 40));
    f.rt->block_on(call->track_storage_egress(root, "get", 41));
  }

  std::vector<UsageEvent> events =
      f.track(function("app.js:run"), CallType::CachedQuery{}, true, tracker->gather_user_stats());
  EXPECT_EQ(shape(events), (std::vector<std::string>{
                               "call",
                               "storage_calls child store 1",
                               "storage_bandwidth child 40/0",
                               "storage_bandwidth root 0/41",
                               "database child users 5,0,0,0,0,0,0",
                               "database child users 0,6,0,0,0,0,0",
                               "database root docs 0,0,7,0,0,0,0",
                               "database root messages 0,0,10,0,2,0,0",
                               "database root users 0,0,20,0,0,0,0",
                               "database child users 0,0,30,0,0,0,0",
                               "database root messages 0,0,0,11,2,0,0",
                               "database root _storage 0,0,0,0,0,0,4",
                               "vector docs 8,0,0",
                               "vector docs 0,7,0",
                               "vector docs 0,0,9",
                               "text docs 12",
                               "text_query docs docs.search_body 2,15",
                               "vector_query docs.by_embedding 1,100,3",
                               "network https://example.invalid 13",
                               "audit 1",
                           }));
}

TEST(UsageCounterTest, TheReadLimitInsightStartsAtTheThresholds) {
  struct Case {
    std::string name;
    uint64_t rows;
    uint64_t bytes;
    bool vector_only;
    bool insight;
    bool error_logged;
  };
  const std::vector<Case> cases = {
      {"just below both thresholds", 25599, 13421771, false, false, false},
      {"at the row threshold", 25600, 0, false, true, false},
      {"at the byte threshold", 1, 13421772, false, true, false},
      {"bytes over the threshold through vector reads only", 0, 13421772, true, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    log::CapturedLogs logs;
    auto tracker = database::UsageStatsTracker::make();
    const ComponentPath child = ComponentPath::from_str("child");
    if (c.vector_only) {
      tracker->track_vector_egress(child, table("docs"), c.bytes);
    } else {
      tracker->track_database_egress_rows(child, table("b"), c.rows, false);
      tracker->track_database_egress(child, table("b"), c.bytes, false);
      tracker->track_database_egress_rows(ComponentPath::from_str("other"), table("a"), 0, false);
    }
    std::vector<UsageEvent> events = f.track(function("app.js:run"), CallType::CachedQuery{},
                                             false, tracker->gather_user_stats());
    const ev::InsightReadLimit* insight = nullptr;
    for (const UsageEvent& e : events) {
      if (const auto* i = e.get_if<ev::InsightReadLimit>()) insight = i;
    }
    EXPECT_EQ(insight != nullptr, c.insight);
    EXPECT_EQ(logs.contains(log::Level::error,
                            "Failed to find component path despite thresholds being exceeded"),
              c.error_logged);
    if (insight != nullptr) {
      EXPECT_EQ(insight->component_path, "child");
      EXPECT_FALSE(insight->success);
      ASSERT_EQ(insight->calls.size(), 2u);
      EXPECT_EQ(insight->calls[0],
                (ev::InsightReadLimitCall{"b", c.bytes, c.rows}));
      EXPECT_EQ(insight->calls[1], (ev::InsightReadLimitCall{"a", 0, 0}));
    }
  }
}

TEST(UsageCounterTest, NoAuditLogEventWithoutAuditLogTraffic) {
  Fixture f;
  EXPECT_EQ(shape(f.track(function("app.js:run"), CallType::CachedQuery{}, true)),
            (std::vector<std::string>{"call"}));
}

TEST(UsageCounterTest, StorageCallsOutsideFunctionsShareTheirId) {
  Fixture f;
  const double calls = counter_value("storage_calls_total");
  const double egress = counter_value("storage_egress_bytes");
  std::shared_ptr<ev::StorageCallTracker> tracker = f.rt->block_on(f.counter.track_storage_call(
      ComponentPath::root(), "get range",
      common::types::StorageUuid::from_str("0b3e5e4c-1a1f-4c39-9d3c-2f1d6f7a8b90"), std::nullopt,
      value::Sha256Digest()));
  for (uint64_t size : {3u, 4u, 5u}) {
    f.rt->block_on(tracker->track_storage_egress(ComponentPath::root(), "get range", size));
  }
  std::shared_ptr<ev::StorageCallTracker> child = f.rt->block_on(f.counter.track_storage_call(
      ComponentPath::from_str("child"), "store",
      common::types::StorageUuid::from_str("0b3e5e4c-1a1f-4c39-9d3c-2f1d6f7a8b91"), "text/plain",
      value::Sha256Digest()));
  f.rt->block_on(child->track_storage_ingress(ComponentPath::from_str("child"), "store", 9));

  ASSERT_EQ(f.logger->batches.size(), 6u);
  const auto* call = f.logger->batches[0][0].get_if<ev::StorageCall>();
  ASSERT_NE(call, nullptr);
  EXPECT_EQ(call->call, "get range");
  EXPECT_EQ(call->storage_id, "0b3e5e4c-1a1f-4c39-9d3c-2f1d6f7a8b90");
  EXPECT_NE(call->id, call->storage_id);
  EXPECT_EQ(call->component_path, std::nullopt);
  EXPECT_EQ(call->content_type, std::nullopt);
  EXPECT_EQ(call->sha256, std::string(64, '0'));
  for (size_t i = 1; i <= 3; ++i) {
    ASSERT_EQ(f.logger->batches[i].size(), 1u);
    const auto* bytes = f.logger->batches[i][0].get_if<ev::StorageBandwidth>();
    ASSERT_NE(bytes, nullptr);
    EXPECT_EQ(*bytes, (ev::StorageBandwidth{call->id, "get range", std::nullopt, 0, i + 2}));
  }
  const auto* child_call = f.logger->batches[4][0].get_if<ev::StorageCall>();
  ASSERT_NE(child_call, nullptr);
  EXPECT_EQ(child_call->component_path, "child");
  EXPECT_EQ(child_call->content_type, "text/plain");
  EXPECT_NE(child_call->id, call->id);
  EXPECT_EQ(*f.logger->batches[5][0].get_if<ev::StorageBandwidth>(),
            (ev::StorageBandwidth{child_call->id, "store", "child", 9, 0}));
  EXPECT_EQ(counter_value("storage_calls_total"), calls + 2);
  EXPECT_EQ(counter_value("storage_egress_bytes"), egress + 12);
}

TEST(UsageCounterTest, StorageCallsInsideAFunctionWaitForItsEnd) {
  Fixture f;
  const double calls = counter_value("storage_calls_total");
  const double ingress = counter_value("storage_ingress_bytes");
  auto tracker = database::UsageStatsTracker::make();
  const ComponentPath c = ComponentPath::from_str("child");
  const auto id = common::types::StorageUuid::from_str("0b3e5e4c-1a1f-4c39-9d3c-2f1d6f7a8b90");
  auto store = f.rt->block_on(tracker->track_storage_call(c, "store", id, std::nullopt, {}));
  (void)f.rt->block_on(tracker->track_storage_call(c, "store", id, std::nullopt, {}));
  (void)f.rt->block_on(tracker->track_storage_call(c, "get range", id, std::nullopt, {}));
  f.rt->block_on(store->track_storage_ingress(ComponentPath::root(), "store", 10));
  EXPECT_TRUE(f.logger->batches.empty());
  EXPECT_EQ(counter_value("storage_calls_total"), calls + 3);
  EXPECT_EQ(counter_value("storage_ingress_bytes"), ingress + 10);

  const FunctionUsageStats stats = tracker->gather_user_stats();
  EXPECT_EQ(stats.storage_calls.at({c, "store"}), 2u);
  EXPECT_EQ(stats.storage_calls.at({c, "get range"}), 1u);
  EXPECT_EQ(stats.storage_ingress.at(ComponentPath::root()), 10u);
  EXPECT_EQ(stats.aggregate().file_storage_write_bytes, 10u);
}

TEST(UsageCounterTest, TheShortFormNamesASystemJobAndCountsBothAccountings) {
  Fixture f;
  database::CallUsage call{
      .function = "log_stream_delivery",
      .execution_id = ExecutionId::new_id(*f.rt),
      .request_id = RequestId::from_str("quorva-request"),
      .call_type = "log_stream_payload",
      .success = true,
      .tables = {database::TableUsage{ComponentPath::root(), table("messages"), 100, 7}},
  };
  f.rt->block_on(f.counter.track_call(std::move(call)));
  ASSERT_EQ(f.logger->batches.size(), 1u);
  const std::vector<UsageEvent>& events = f.logger->batches[0];
  const auto* head = events[0].get_if<ev::FunctionCall>();
  ASSERT_NE(head, nullptr);
  EXPECT_EQ(head->udf_id, "_system_job/log_stream_delivery");
  EXPECT_EQ(head->udf_kind, "_system_job");
  EXPECT_EQ(head->call_type, "log_stream_payload");
  EXPECT_EQ(shape(events), (std::vector<std::string>{
                               "call",
                               "database root messages 7,0,0,0,0,0,0",
                               "database root messages 0,7,0,0,0,0,0",
                               "database root messages 0,0,100,0,0,0,0",
                               "database root messages 0,0,0,100,0,0,0",
                           }));
}

}  // namespace usage_counter_test
}  // namespace
}  // namespace quorva::usage_tracking

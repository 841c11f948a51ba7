// Audit log delivery: to the log streams as events, or to a Firehose stream (our loopback
// receiver, fixture firehose_receiver) with its egress counted only for a full delivery.
#include "application/audit_log_client.h"

#include <gtest/gtest.h>

#include "application/tests/log_capture.h"
#include "aws_utils/testing/firehose_receiver.h"
#include "errors/error_metadata.h"
#include "runtime/loopback_testing.h"

namespace quorva::application {
namespace {
namespace audit_log_client_test {

using events::audit_log_lines::ResolvedAuditLogLine;
using events::audit_log_lines::ResolvedAuditLogLines;
using testing::LogCapture;

// Lines whose compact JSON texts have exactly these byte lengths (strings of 'x', quoted).
ResolvedAuditLogLines lines_of_sizes(std::vector<size_t> sizes) {
  ResolvedAuditLogLines out;
  out.timestamp = runtime::UnixTimestamp::from_parts(1700000000, 0);
  for (size_t n : sizes)
    out.lines.push_back(ResolvedAuditLogLine{json::Value(std::string(n - 2, 'x')), n});
  return out;
}

class RecordingSender final : public events::LogSender {
 public:
  void send_logs(std::vector<events::log_streaming::LogEvent> events) override {
    batches.push_back(std::move(events));
  }
  void shutdown() override {}
  std::vector<std::vector<events::log_streaming::LogEvent>> batches;
};

const aws_utils::testing::FirehoseReceiver& receiver() {
  static aws_utils::testing::FirehoseReceiver r =
      aws_utils::testing::FirehoseReceiver::from_env();
  return r;
}

class AuditLogClientTest : public ::testing::Test {
 protected:
  void SetUp() override { new_stream(); }
  // Later deliveries go to a stream of their own.
  void new_stream() {
    stream_ = aws_utils::testing::unique_stream("app");
    rt_->block_on("audit_log_client_test", receiver().create_stream(stream_));
  }
  AuditLogClient firehose_client() {
    return AuditLogClient(sender_, std::make_shared<AuditLogFirehoseClient>(AuditLogFirehoseClient{
                                       stream_, firehose_}));
  }
  void send(AuditLogClient& client, ResolvedAuditLogLines lines) {
    rt_->block_on("audit_log_client_test", client.send_logs(std::move(lines), usage_));
  }
  void add_faults(const std::string& rules) {
    json::Value faults = json::parse(rules);
    for (json::Value& f : faults.as_array()) f.as_object().set("stream", stream_);
    rt_->block_on("audit_log_client_test", receiver().add_faults(json::to_string(faults)));
  }
  std::vector<std::string> received() {
    return rt_->block_on("audit_log_client_test", receiver().records(stream_));
  }
  size_t requests() {
    return rt_->block_on("audit_log_client_test", receiver().requests(stream_)).as_array().size();
  }
  uint64_t egress() const { return usage_->gather_user_stats().audit_log_egress; }

  std::shared_ptr<runtime::ProdRuntime> rt_ = runtime::testing::loopback_runtime();
  std::string stream_;
  std::shared_ptr<RecordingSender> sender_ = std::make_shared<RecordingSender>();
  std::shared_ptr<aws_utils::FirehoseClient> firehose_ =
      aws_utils::make_firehose_client(receiver().client_config());
  std::shared_ptr<database::UsageStatsTracker> usage_ = database::UsageStatsTracker::make();
};

TEST(AuditLogEgressTest, EachTextIsChargedInWholeUnitsOf5000Bytes) {
  const std::vector<std::pair<std::vector<size_t>, uint64_t>> cases{
      {{}, 0},
      {{0}, 0},
      {{1}, 5000},
      {{5000}, 5000},
      {{5001}, 10000},
      {{120, 7000}, 15000},
      {{0, 1, 4999}, 10000},
      {{15001}, 20000},
  };
  for (const auto& [sizes, expected] : cases) {
    std::vector<std::string> texts;
    for (size_t n : sizes) texts.emplace_back(n, 'x');
    EXPECT_EQ(calculate_audit_log_egress(texts), expected) << ::testing::PrintToString(sizes);
  }
}

TEST_F(AuditLogClientTest, WithoutFirehoseLinesBecomeLogEventsAndNoEgress) {
  AuditLogClient client(sender_);
  EXPECT_FALSE(client.has_firehose());
  send(client, lines_of_sizes({120, 7000}));
  ASSERT_EQ(sender_->batches.size(), 1u);
  const auto& batch = sender_->batches[0];
  ASSERT_EQ(batch.size(), 2u);
  for (size_t i = 0; i < batch.size(); ++i) {
    EXPECT_EQ(batch[i].topic(), events::log_streaming::LogTopic::CustomAudit);
    EXPECT_EQ(batch[i].timestamp, runtime::UnixTimestamp::from_parts(1700000000, 0));
  }
  EXPECT_EQ(std::get<events::log_streaming::CustomAudit>(batch[0].payload).body,
            json::Value(std::string(118, 'x')));
  EXPECT_EQ(egress(), 0u);
}

TEST_F(AuditLogClientTest, FirehoseDeliveryCountsTheEgressOfAllLines) {
  AuditLogClient client = firehose_client();
  send(client, lines_of_sizes({120, 7000}));
  EXPECT_EQ(requests(), 1u);
  const std::vector<std::string> got = received();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], "\"" + std::string(118, 'x') + "\"");
  EXPECT_EQ(got[1], "\"" + std::string(6998, 'x') + "\"");
  EXPECT_EQ(egress(), 15000u);
  EXPECT_TRUE(sender_->batches.empty());
}

TEST_F(AuditLogClientTest, FirehoseWithoutLinesSendsNothing) {
  AuditLogClient client = firehose_client();
  send(client, lines_of_sizes({}));
  EXPECT_EQ(requests(), 0u);
  EXPECT_EQ(egress(), 0u);
}

TEST_F(AuditLogClientTest, AnOutageWithinTheRetriesLosesNothing) {
  add_faults(R"([{"kind":"status","times":1},{"kind":"reset","times":1}])");
  AuditLogClient client = firehose_client();
  send(client, lines_of_sizes({10, 20}));
  EXPECT_EQ(requests(), 3u);
  EXPECT_EQ(received().size(), 2u);
  EXPECT_EQ(egress(), 10000u);
}

TEST_F(AuditLogClientTest, RejectedRecordsFailTheCallAndCountNothing) {
  struct Case {
    std::string rejection;
    size_t records;
    std::vector<std::string> logged;
    size_t kept;
  };
  const std::vector<Case> cases{
      {R"({"records":[1],"message":null})",
       3,
       {"Firehose error while delivering audit logs: ServiceUnavailableException: "},
       2},
      // Only the first five entries are looked at, and only the failed ones among them logged.
      {R"({"records":[0,2,3,5,6,7,8,9],"code":"InternalFailure","message":"Slow down"})",
       10,
       {"Firehose error while delivering audit logs: InternalFailure: Slow down",
        "Firehose error while delivering audit logs: InternalFailure: Slow down",
        "Firehose error while delivering audit logs: InternalFailure: Slow down"},
       2},
  };
  for (const Case& c : cases) {
    new_stream();
    json::Value rule = json::parse(c.rejection);
    rule.as_object().set("kind", "reject");
    add_faults(json::to_string(json::Value(json::Array{rule})));
    LogCapture logs;
    AuditLogClient client = firehose_client();
    std::vector<size_t> sizes(c.records, 100);
    try {
      send(client, lines_of_sizes(sizes));
      ADD_FAILURE() << "a rejected delivery succeeded";
    } catch (const errors::Error& e) {
      const auto* meta = e.find<errors::ErrorMetadata>();
      ASSERT_NE(meta, nullptr);
      EXPECT_EQ(meta->short_msg, "AuditLogFailed");
      EXPECT_EQ(e.display(), "Failed to deliver audit logs to AWS Firehose");
    }
    EXPECT_EQ(logs.messages(log::Level::error), c.logged);
    EXPECT_EQ(egress(), 0u);
    // Not retried: the accepted records arrived once, the rejected ones never.
    EXPECT_EQ(requests(), 1u);
    EXPECT_EQ(received().size(), c.kept);
  }
}

TEST_F(AuditLogClientTest, AFailedRequestCountsNothing) {
  // Down for longer than the client's attempts.
  add_faults(R"([{"kind":"status","times":3}])");
  AuditLogClient client = firehose_client();
  try {
    send(client, lines_of_sizes({10}));
    ADD_FAILURE() << "a failed request succeeded";
  } catch (const errors::Error& e) {
    EXPECT_EQ(e.display(), "service error: ServiceUnavailableException: Slow down. (status 500)");
  }
  EXPECT_TRUE(received().empty());
  EXPECT_EQ(egress(), 0u);
}

}  // namespace audit_log_client_test
}  // namespace
}  // namespace quorva::application

// Audit log delivery: to the log streams as events, or to a Firehose stream with its egress
// counted only for a full delivery.
#include "application/audit_log_client.h"

#include <gtest/gtest.h>

#include "application/tests/log_capture.h"
#include "errors/error_metadata.h"
#include "runtime/testing.h"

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

// Answers each request with the scripted rejections (by record index).
class FakeFirehose final : public FirehoseClient {
 public:
  runtime::Future<FirehosePutRecordBatchOutput> put_record_batch(
      std::string stream, std::vector<std::string> records) override {
    requests.emplace_back(std::move(stream), records);
    FirehosePutRecordBatchOutput out;
    for (size_t i = 0; i < records.size(); ++i) {
      FirehosePutRecordBatchEntry entry;
      if (rejected.contains(i)) {
        ++out.failed_put_count;
        entry.error_code = "ServiceUnavailableException";
        if (i % 2 == 0) entry.error_message = "Slow down " + std::to_string(i);
      }
      out.request_responses.push_back(std::move(entry));
    }
    co_return out;
  }
  std::set<size_t> rejected;
  std::vector<std::pair<std::string, std::vector<std::string>>> requests;
};

class AuditLogClientTest : public ::testing::Test {
 protected:
  AuditLogClient firehose_client() {
    return AuditLogClient(sender_, std::make_shared<AuditLogFirehoseClient>(AuditLogFirehoseClient{
                                       "customer-audit-logs-app", firehose_}));
  }
  void send(AuditLogClient& client, ResolvedAuditLogLines lines) {
    rt_->block_on(client.send_logs(std::move(lines), usage_));
  }
  uint64_t egress() const { return usage_->gather_user_stats().audit_log_egress; }

  std::shared_ptr<runtime::TestRuntime> rt_ = runtime::TestRuntime::make();
  std::shared_ptr<RecordingSender> sender_ = std::make_shared<RecordingSender>();
  std::shared_ptr<FakeFirehose> firehose_ = std::make_shared<FakeFirehose>();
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
  ASSERT_EQ(firehose_->requests.size(), 1u);
  EXPECT_EQ(firehose_->requests[0].first, "customer-audit-logs-app");
  ASSERT_EQ(firehose_->requests[0].second.size(), 2u);
  EXPECT_EQ(firehose_->requests[0].second[0], "\"" + std::string(118, 'x') + "\"");
  EXPECT_EQ(egress(), 15000u);
  EXPECT_TRUE(sender_->batches.empty());
}

TEST_F(AuditLogClientTest, FirehoseWithoutLinesSendsNothing) {
  AuditLogClient client = firehose_client();
  send(client, lines_of_sizes({}));
  EXPECT_TRUE(firehose_->requests.empty());
  EXPECT_EQ(egress(), 0u);
}

TEST_F(AuditLogClientTest, RejectedRecordsFailTheCallAndCountNothing) {
  struct Case {
    std::set<size_t> rejected;
    size_t records;
    std::vector<std::string> logged;
  };
  const std::vector<Case> cases{
      {{1}, 3, {"Firehose error while delivering audit logs: ServiceUnavailableException: "}},
      // Only the first five entries are looked at, and only the failed ones among them logged.
      {{0, 2, 3, 5, 6, 7, 8, 9},
       10,
       {"Firehose error while delivering audit logs: ServiceUnavailableException: Slow down 0",
        "Firehose error while delivering audit logs: ServiceUnavailableException: Slow down 2",
        "Firehose error while delivering audit logs: ServiceUnavailableException: "}},
  };
  for (const Case& c : cases) {
    firehose_->rejected = c.rejected;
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
  }
}

TEST_F(AuditLogClientTest, AFailedRequestCountsNothing) {
  class Down final : public FirehoseClient {
    runtime::Future<FirehosePutRecordBatchOutput> put_record_batch(
        std::string, std::vector<std::string>) override {
      throw errors::Error("connection refused");
      co_return FirehosePutRecordBatchOutput{};
    }
  };
  AuditLogClient client(sender_, std::make_shared<AuditLogFirehoseClient>(AuditLogFirehoseClient{
                                     "customer-audit-logs-app", std::make_shared<Down>()}));
  try {
    send(client, lines_of_sizes({10}));
    ADD_FAILURE() << "a failed request succeeded";
  } catch (const errors::Error& e) {
    EXPECT_EQ(e.display(), "connection refused");
  }
  EXPECT_EQ(egress(), 0u);
}

}  // namespace audit_log_client_test
}  // namespace
}  // namespace quorva::application

// The Firehose client against our loopback receiver (fixture firehose_receiver), which checks the
// signature, the target and the body as the service does: records arrive in order, whole-request
// failures are retried under the policy, rejected records are reported and not retried.
#include "aws_utils/firehose_client.h"

#include <gtest/gtest.h>

#include "aws_utils/testing/firehose_receiver.h"
#include "aws_utils/testing/test_store.h"
#include "runtime/loopback_testing.h"

namespace quorva::aws_utils {
namespace {
namespace firehose_client_test {

using testing::FirehoseReceiver;
using testing::unique_stream;

template <typename T>
T run(runtime::Future<T> f) {
  return runtime::testing::block_on("firehose_client_test", std::move(f));
}

const FirehoseReceiver& receiver() {
  static FirehoseReceiver r = FirehoseReceiver::from_env();
  return r;
}

std::string new_stream() {
  std::string name = unique_stream("app");
  run(receiver().create_stream(name));
  return name;
}

// The outcomes the receiver logged for the stream's requests, in order.
std::vector<std::string> outcomes(const std::string& stream) {
  std::vector<std::string> out;
  const json::Value log = run(receiver().requests(stream));
  for (const json::Value& r : log.as_array()) {
    out.push_back(r.as_object().find("outcome")->as_string());
  }
  return out;
}

TEST(FirehoseClient, RecordsArriveInOrderAsSent) {
  auto client = make_firehose_client(receiver().client_config());
  const std::string stream = new_stream();
  // Any bytes: JSON text, non-ASCII text, a NUL, an empty record.
  const std::vector<std::string> records{R"({"action":"a","n":1})", "caf\xc3\xa9",
                                         std::string("x\0y", 3), ""};
  FirehosePutRecordBatchOutput out = run(client->put_record_batch(stream, records));
  EXPECT_EQ(out.failed_put_count, 0);
  ASSERT_EQ(out.request_responses.size(), records.size());
  for (const auto& entry : out.request_responses) {
    EXPECT_TRUE(entry.record_id.has_value());
    EXPECT_FALSE(entry.error_code.has_value());
  }
  (void)run(client->put_record_batch(stream, {"second batch"}));
  std::vector<std::string> expected = records;
  expected.push_back("second batch");
  EXPECT_EQ(run(receiver().records(stream)), expected);
}

TEST(FirehoseClient, WholeRequestFailuresAreRetriedWithinTheAttempts) {
  struct Case {
    std::string name;
    std::string faults;  // for the case's stream
    bool delivered;
    std::vector<std::string> outcomes;
    std::string error;  // when not delivered
  };
  const std::vector<Case> cases{
      {"unavailable twice", R"([{"kind":"status","times":2}])", true,
       {"ServiceUnavailableException", "ServiceUnavailableException", "stored"}, ""},
      {"connection reset", R"([{"kind":"reset"}])", true, {"reset", "stored"}, ""},
      {"throttled", R"([{"kind":"status","status":400,"code":"ThrottlingException","times":2}])",
       true, {"ThrottlingException", "ThrottlingException", "stored"}, ""},
      {"unavailable beyond the attempts", R"([{"kind":"status","times":3}])", false,
       {"ServiceUnavailableException", "ServiceUnavailableException",
        "ServiceUnavailableException"},
       "service error: ServiceUnavailableException: Slow down. (status 500)"},
      {"refused argument",
       R"([{"kind":"status","status":400,"code":"InvalidArgumentException","message":"bad"}])",
       false, {"InvalidArgumentException"},
       "service error: InvalidArgumentException: bad (status 400)"},
  };
  auto client = make_firehose_client(receiver().client_config());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string stream = new_stream();
    json::Value faults = json::parse(c.faults);
    for (json::Value& f : faults.as_array()) f.as_object().set("stream", stream);
    run(receiver().add_faults(json::to_string(faults)));
    std::optional<std::string> error;
    try {
      (void)run(client->put_record_batch(stream, {"one", "two"}));
    } catch (const errors::Error& e) {
      error = e.display();
    }
    EXPECT_EQ(error.value_or(""), c.error);
    EXPECT_EQ(outcomes(stream), c.outcomes);
    const std::vector<std::string> expected =
        c.delivered ? std::vector<std::string>{"one", "two"} : std::vector<std::string>{};
    EXPECT_EQ(run(receiver().records(stream)), expected);
  }
}

TEST(FirehoseClient, RejectedRecordsAreReportedNotRetried) {
  auto client = make_firehose_client(receiver().client_config());
  const std::string stream = new_stream();
  run(receiver().add_faults(R"([{"stream":")" + stream +
                            R"(","kind":"reject","records":[1],"message":"Slow down 1"}])"));
  FirehosePutRecordBatchOutput out = run(client->put_record_batch(stream, {"a", "b", "c"}));
  EXPECT_EQ(out.failed_put_count, 1);
  ASSERT_EQ(out.request_responses.size(), 3u);
  EXPECT_TRUE(out.request_responses[0].record_id.has_value());
  EXPECT_EQ(out.request_responses[1].error_code, "ServiceUnavailableException");
  EXPECT_EQ(out.request_responses[1].error_message, "Slow down 1");
  EXPECT_FALSE(out.request_responses[1].record_id.has_value());
  EXPECT_TRUE(out.request_responses[2].record_id.has_value());
  EXPECT_EQ(outcomes(stream), std::vector<std::string>{"rejected 1"});
  EXPECT_EQ(run(receiver().records(stream)), (std::vector<std::string>{"a", "c"}));
}

// Refusals the service gives at once: no retry, nothing stored.
TEST(FirehoseClient, UnknownStreamsAndBadSignaturesAreRefusedAtOnce) {
  struct Case {
    std::string name;
    bool stream_exists;
    std::string secret;
    uint16_t status;
    std::string code;
    std::vector<std::string> outcomes;  // logged by the receiver for the stream
  };
  const std::vector<Case> cases{
      {"unknown stream", false, std::string(testing::kSecretKey), 400,
       "ResourceNotFoundException", {"ResourceNotFoundException"}},
      // Refused before the receiver reads the body: nothing logged for the stream.
      {"wrong secret", true, "not-the-secret", 403, "SignatureDoesNotMatch", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FirehoseClientConfig config = receiver().client_config();
    config.credentials = static_credentials(
        Credentials{std::string(testing::kAccessKey), c.secret, std::nullopt, std::nullopt});
    auto client = make_firehose_client(std::move(config));
    const std::string stream = c.stream_exists ? new_stream() : unique_stream("app");
    try {
      (void)run(client->put_record_batch(stream, {"one"}));
      ADD_FAILURE() << "the request was taken";
    } catch (const errors::Error& e) {
      const auto* s = e.find<FirehoseServiceError>();
      ASSERT_NE(s, nullptr) << e.chain();
      EXPECT_EQ(s->status(), c.status);
      EXPECT_EQ(s->code(), c.code);
    }
    EXPECT_EQ(outcomes(stream), c.outcomes);
    EXPECT_TRUE(run(receiver().records(stream)).empty());
  }
}

}  // namespace firehose_client_test
}  // namespace
}  // namespace quorva::aws_utils

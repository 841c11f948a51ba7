// The push tool's span report: reading the body and converting its spans.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/error/error.h"
#include "base/json/json.h"
#include "local_backend/deploy_config2/push_body.h"
#include "local_backend/deploy_config2/report.h"
#include "errors/error_chain.h"
#include "value/base64.h"

namespace quorva::local_backend::deploy_config2 {
namespace {
namespace deploy2_report_test {

std::string b64(std::vector<uint8_t> bytes) { return value::base64::encode_urlsafe(bytes); }
std::string le8(uint64_t v) {
  std::vector<uint8_t> b(8);
  for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(v >> (8 * i));
  return b64(b);
}

std::string span_json(const std::string& trace, const std::string& span_id,
                      const std::string& extra = "") {
  return R"({"traceId":")" + trace + R"(","parentId":")" + le8(7) + R"(","spanId":")" + span_id +
         R"(","beginTimeUnixNs":")" + le8(1000) + R"(","durationNs":")" +
         b64({1, 0, 0, 0, 0, 0, 0, 0}) +
         R"(","name":"push","properties":{"b":"2","a":"1"},"events":[{"name":"e","timestampUnixNs":")" +
         le8(1500) + R"(","properties":{}}])" + extra + "}";
}

const std::string kTrace = [] {
  std::vector<uint8_t> b(16);
  for (int i = 0; i < 16; ++i) b[i] = static_cast<uint8_t>(i + 1);
  return b64(b);
}();

TEST(Deploy2ReportTest, ConvertsSpanFields) {
  auto req = parse_push_body<ReportPushCompletedRequest>(
      R"({"adminKey":"k","unknown":[1,{"x":2}],"spans":[)" + span_json(kTrace, le8(42)) + "]}");
  ASSERT_EQ(req.spans.size(), 1u);
  auto records = convert_spans(req.spans);
  ASSERT_EQ(records.size(), 1u);
  const auto& s = records[0];
  // Little-endian: bytes 01..08 are the low half, 09..10 the high half.
  EXPECT_EQ(s.trace_id.low, 0x0807060504030201ull);
  EXPECT_EQ(s.trace_id.high, 0x100f0e0d0c0b0a09ull);
  EXPECT_EQ(s.parent_span_id, 7u);
  EXPECT_EQ(s.span_id, 42u);
  EXPECT_EQ(s.begin_unix.count(), 1000);
  EXPECT_EQ(s.duration.count(), 1);
  EXPECT_EQ(s.name, "push");
  using P = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(s.properties, (P{{"a", "1"}, {"b", "2"}}));
  ASSERT_EQ(s.events.size(), 1u);
  EXPECT_EQ(s.events[0].name, "e");
  EXPECT_EQ(s.events[0].at_unix.count(), 1500);
  EXPECT_TRUE(s.events[0].properties.empty());
  EXPECT_NE(describe_spans(records).find("\"push\""), std::string::npos);
  EXPECT_EQ(describe_spans({}), "[]");
}

TEST(Deploy2ReportTest, RepeatedPropertyKeepsLastValue) {
  std::string body = span_json(kTrace, le8(1));
  body.replace(body.find(R"({"b":"2","a":"1"})"), 17, R"({"a":"1","a":"3"})");
  auto req = parse_push_body<ReportPushCompletedRequest>(R"({"adminKey":"k","spans":[)" + body +
                                                         "]}");
  auto records = convert_spans(req.spans);
  using P = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(records[0].properties, (P{{"a", "3"}}));
}

// Undecodable or wrongly sized ids fail the whole list, valid spans around them included, with
// an error that carries no code (an internal error to the caller).
TEST(Deploy2ReportTest, BadIdsFailTheWholeList) {
  const std::string trace8 = le8(5);
  const std::string span16 = kTrace;
  struct Case {
    std::string name;
    std::string span;
  } cases[] = {
      {"trace id of 8 bytes", span_json(trace8, le8(1))},
      {"span id of 16 bytes", span_json(kTrace, span16)},
      {"not base64", span_json(kTrace, "!!!")},
      {"standard alphabet", span_json(kTrace, "+/+/+/+/+/+")},
  };
  for (const Case& c : cases) {
    auto req = parse_push_body<ReportPushCompletedRequest>(
        R"({"adminKey":"k","spans":[)" + span_json(kTrace, le8(1)) + "," + c.span + "]}");
    try {
      convert_spans(req.spans);
      ADD_FAILURE() << c.name << ": converted";
    } catch (const errors::Error& e) {
      EXPECT_EQ(errors::find_metadata(e), nullptr) << c.name;
    }
  }
}

TEST(Deploy2ReportTest, BodyRefusals) {
  struct Case {
    std::string body;
    std::string message;
  } cases[] = {
      {R"({"spans":[]})", "missing field `adminKey`"},
      {R"({"adminKey":"k","adminKey":"j","spans":[]})", "duplicate field `adminKey`"},
      {R"({"adminKey":"k","spans":[{"traceId":"x"}]})", "missing field `parentId`"},
      {R"({"adminKey":"k","spans":[1]})", "expected struct SerializedCompletedSpan"},
  };
  for (const Case& c : cases) {
    try {
      parse_push_body<ReportPushCompletedRequest>(c.body);
      ADD_FAILURE() << c.body;
    } catch (const errors::Error& e) {
      EXPECT_NE(e.display().find(c.message), std::string::npos) << e.display();
    }
  }
  auto empty = parse_push_body<ReportPushCompletedRequest>(R"(["k",[]])");
  EXPECT_EQ(empty.admin_key, "k");
  EXPECT_TRUE(convert_spans(empty.spans).empty());
}

}  // namespace deploy2_report_test
}  // namespace
}  // namespace quorva::local_backend::deploy_config2

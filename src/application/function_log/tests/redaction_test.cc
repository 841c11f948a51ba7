#include "application/function_log/redaction.h"

#include <gtest/gtest.h>

#include "application/function_log/tests/records_fixture.h"

namespace quorva::application::function_log {
namespace {
namespace redaction_test {

using common::execution_context::RequestId;

errors::JsError thrown(std::optional<value::QuorvaValue> data = std::nullopt) {
  errors::FrameData frame;
  frame.function_name = "list";
  frame.file_name = "quorva:/user/messages.js";
  frame.line_number = 3;
  frame.column_number = 9;
  errors::JsError e("Uncaught Error: boom");
  e.frames = errors::JsFrames({frame});
  e.custom_data = std::move(data);
  return e;
}

std::string body_of(const std::vector<udf::HttpActionResponsePart>& parts) {
  auto span = parts.at(1).body_chunk()->as_span();
  return std::string(span.begin(), span.end());
}

TEST(Redaction, ErrorTexts) {
  const auto full = thrown().display();
  ASSERT_NE(full.find("messages.js"), std::string::npos);  // the frames are in the full text
  const RedactedJsError shown(thrown(), false, RequestId::from_str("r1"));
  const RedactedJsError hidden(thrown(), true, RequestId::from_str("r1"));
  EXPECT_EQ(shown.to_string(), "[Request ID: r1] Server Error\n" + full);
  EXPECT_EQ(hidden.to_string(), "[Request ID: r1] Server Error");
  EXPECT_EQ(shown.nested_to_string(), full);
  EXPECT_EQ(hidden.nested_to_string(), "Server Error");
}

TEST(Redaction, CustomDataSurvivesRedaction) {
  const auto data = value::QuorvaValue::int64(7);
  auto payload =
      RedactedJsError(thrown(data), true, RequestId::from_str("r2")).into_error_payload();
  EXPECT_EQ(payload.message, "[Request ID: r2] Server Error");
  ASSERT_TRUE(payload.data.has_value());
  EXPECT_EQ(payload.data->unpack(), data);
  EXPECT_FALSE(RedactedJsError(thrown(), true, RequestId::from_str("r2"))
                   .into_error_payload()
                   .data.has_value());
  EXPECT_EQ(RedactedJsError(thrown(data), true, RequestId::from_str("r2")).custom_data_if_any(),
            data);
}

TEST(Redaction, HttpActionResponses) {
  const auto full = thrown().display();
  struct Case {
    bool redacted;
    bool with_data;
    std::string body;
  };
  const std::string trace = json::to_string(json::Value(full));
  const std::vector<Case> cases = {
      {true, false, R"({"code":"[Request ID: r3] Server Error"})"},
      {true, true,
       R"({"code":"[Request ID: r3] Server Error","data":{"$integer":"BwAAAAAAAAA="}})"},
      {false, false,
       R"({"code":"[Request ID: r3] Server Error: Uncaught Error: boom","trace":)" + trace + "}"},
      {false, true,
       R"({"code":"[Request ID: r3] Server Error: Uncaught Error: boom","trace":)" + trace +
           R"(,"data":{"$integer":"BwAAAAAAAAA="}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto error = c.with_data ? thrown(value::QuorvaValue::int64(7)) : thrown();
    auto parts =
        RedactedJsError(error, c.redacted, RequestId::from_str("r3")).to_http_response_parts();
    ASSERT_EQ(parts.size(), 2u);
    ASSERT_TRUE(parts[0].is_head());
    EXPECT_EQ(parts[0].head()->status, 500);
    EXPECT_EQ(parts[0].head()->headers, (udf::HttpHeaders{{"content-type", "application/json"}}));
    EXPECT_EQ(body_of(parts), c.body);
  }
}

TEST(Redaction, DeduplicationHashTellsTheDecisionApart) {
  auto digest = [](bool redacted) {
    value::Sha256 h;
    RedactedJsError(thrown(), redacted, RequestId::from_str("r4")).deduplication_hash(h);
    return h.finalize();
  };
  EXPECT_NE(digest(true), digest(false));
  EXPECT_EQ(digest(true), digest(true));
  value::Sha256 other_request;
  RedactedJsError(thrown(), true, RequestId::from_str("other")).deduplication_hash(other_request);
  EXPECT_EQ(other_request.finalize(), digest(true));  // the request id is not part of it
}

TEST(Redaction, LogLines) {
  LogLines nested;
  nested.push(testing::line("two", 2));
  nested.push(testing::line("three", 3));
  LogLines lines;
  lines.push(testing::line("one", 1));
  lines.push(events::log_lines::SubFunctionLogLines{testing::path("m.js:f"), nested});
  EXPECT_EQ(RedactedLogLines::from_log_lines(lines, false).lines,
            (std::vector<std::string>{"[LOG] one", "[LOG] two", "[LOG] three"}));
  EXPECT_TRUE(RedactedLogLines::from_log_lines(lines, true).lines.empty());
  EXPECT_TRUE(RedactedLogLines::from_log_lines(LogLines(), false).lines.empty());
  EXPECT_EQ(json::to_string(RedactedLogLines{{"[LOG] one"}}.to_json()), R"(["[LOG] one"])");
}

}  // namespace redaction_test
}  // namespace
}  // namespace quorva::application::function_log

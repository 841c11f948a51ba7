#include "events/audit_log_lines.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "errors/error_metadata.h"
#include "runtime/testing.h"

namespace quorva::events::audit_log_lines {
namespace {
namespace audit_log_lines_test {

using runtime::UnixTimestamp;
using testing::HasSubstr;

struct Failure {
  std::string tag;  // empty for an internal error
  std::string message;
};

Failure failure(const std::function<void()>& f) {
  try {
    f();
  } catch (const errors::Error& e) {
    const auto* m = e.find<errors::ErrorMetadata>();
    if (m != nullptr) {
      EXPECT_TRUE(m->code.is(errors::ErrorCode::Kind::BadRequest));
    }
    return {m ? m->short_msg.str() : "", m ? m->msg.str() : e.display()};
  }
  ADD_FAILURE() << "no error";
  return {};
}

const UnixTimestamp kNow = UnixTimestamp::from_parts(1700000000, 123456789);

AuditLogVars vars(std::optional<std::string> ip = std::nullopt,
                  std::optional<QuorvaActorVar> actor = std::nullopt,
                  std::optional<std::string> user_agent = std::nullopt) {
  return AuditLogVars("req1", std::move(ip), std::move(user_agent), kNow, std::move(actor));
}

json::Value resolved(const std::string& body, const AuditLogVars& v) {
  return AuditLogLine{json::parse(body)}.resolve_body(v).body;
}

TEST(AuditLogVarsTest, SubstitutionTable) {
  QuorvaActorVar member{QuorvaActorVar::Member{7}};
  QuorvaActorVar token{QuorvaActorVar::Token{std::nullopt, 9, "cli"}};
  struct Case {
    std::string body;
    AuditLogVars v;
    std::string out;
  } cases[] = {
      {R"({"$var":"ip"})", vars(), "null"},
      {R"({"$var":"ip"})", vars("10.0.0.1"), R"("10.0.0.1")"},
      {R"({"$var":"requestId"})", vars(), R"("req1")"},
      {R"({"$var":"now"})", vars(), "1700000000123"},
      {R"({"$var":"userAgent"})", vars(std::nullopt, std::nullopt, R"({"$var":"ip"})"),
       R"("{\"$var\":\"ip\"}")"},
      // Ordinary data: more members, a non-string name, "$var" in texts and keys.
      {R"({"$var":"ip","note":1})", vars("x"), R"({"$var":"ip","note":1})"},
      {R"({"$var":5})", vars("x"), R"({"$var":5})"},
      {R"({"k":"$var","$var":[{"$var":"ip"}]})", vars("x"), R"({"k":"$var","$var":["x"]})"},
      {R"({"who":[{"$var":"quorvaActor"}]})", vars(std::nullopt, member),
       R"({"who":[{"kind":"member","memberId":7}]})"},
      {R"({"$var":"quorvaActor"})", vars(std::nullopt, token),
       R"({"kind":"token","memberId":null,"tokenId":9,"clientId":"cli"})"},
      {R"({"$var":"quorvaActor"})", vars(), "null"},
      {R"("plain")", vars(), R"("plain")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json::to_string(resolved(c.body, c.v)), c.out) << c.body;
  }
}

TEST(AuditLogVarsTest, UnknownNamesFailAndLeaveTheLineAlone) {
  AuditLogLine line{json::parse(R"([{"$var":"ip"},{"$var":"IP"}])")};
  auto f = failure([&] { line.resolve_body(vars()); });
  EXPECT_EQ(f.tag, "UnknownAuditLogVar");
  EXPECT_EQ(f.message, R"(Unknown audit log variable: "IP")");
  EXPECT_EQ(json::to_string(line.body), R"([{"$var":"ip"},{"$var":"IP"}])");
}

// A line is charged its unresolved length plus the largest variable size per reference.
TEST(AuditLogLinesTest, LineSizeBound) {
  auto body_of = [](size_t total) {
    std::string shell = R"({"a":"","r":{"$var":"ip"}})";
    return R"({"a":")" + std::string(total - shell.size(), 'x') + R"(","r":{"$var":"ip"}})";
  };
  auto at_limit = AuditLogLine{json::parse(body_of(98974))}.resolve_body(vars("1.1.1.1"));
  EXPECT_EQ(at_limit.max_possible_size, 100000u);
  auto f = failure([&] { AuditLogLine{json::parse(body_of(99000))}.resolve_body(vars()); });
  EXPECT_EQ(f.tag, "AuditLogLineTooLarge");
  EXPECT_EQ(f.message,
            "An audit log line may have a maximum possible size of 100000 bytes, but this line "
            "could be up to 100026 bytes.");
  auto bare = AuditLogLine{json::Value(12.5)}.resolve_body(vars());
  EXPECT_EQ(bare.max_possible_size, 4u);
}

TEST(AuditLogLinesTest, CountAndTotalLimits) {
  std::vector<AuditLogLine> lines(500, AuditLogLine{json::parse(R"({"$var":"now"})")});
  ResolvedAuditLogLines ok = AuditLogLines(lines).resolve_bodies(vars());
  ASSERT_EQ(ok.lines.size(), 500u);
  EXPECT_EQ(ok.timestamp, kNow);
  std::vector<std::string> texts = ok.to_json_strings();
  EXPECT_EQ(texts.front(), "1700000000123");
  EXPECT_EQ(texts.back(), "1700000000123");

  // The count is checked before any line, so the unknown name is never reached.
  lines.push_back(AuditLogLine{json::parse(R"({"$var":"nope"})")});
  auto f = failure([&] { AuditLogLines(lines).resolve_bodies(vars()); });
  EXPECT_EQ(f.tag, "TooManyAuditLogLines");
  EXPECT_EQ(f.message, "Function execution exceeded the maximum of 500 audit log lines.");

  // Forty lines of 100000 bytes sum to the limit; one more is over it.
  json::Value big(std::string(100000 - 2, 'y'));
  std::vector<AuditLogLine> heavy(40, AuditLogLine{big});
  EXPECT_EQ(AuditLogLines(heavy).resolve_bodies(vars()).lines.size(), 40u);
  heavy.push_back(AuditLogLine{big});
  f = failure([&] { AuditLogLines(heavy).resolve_bodies(vars()); });
  EXPECT_EQ(f.tag, "AuditLogLinesTooLarge");
  EXPECT_EQ(f.message,
            "The total maximum possible size of audit log lines from a single function execution "
            "is 4000000 bytes, but this execution could produce up to 4100000 bytes.");
}

TEST(AuditLogLinesTest, HeapSizeIsTheSumOfTheBodies) {
  std::vector<AuditLogLine> lines = {AuditLogLine{json::Value(std::string(300, 'a'))},
                                     AuditLogLine{json::parse(R"({"k":[1,2,3]})")}};
  AuditLogLines list(lines);
  EXPECT_EQ(list.heap_size(), lines[0].heap_size() + lines[1].heap_size());
  EXPECT_GE(list.heap_size(), 300u);
}

TEST(AuditLogVarsTest, FromContextUsesTheRunsContextAndClock) {
  auto rt =
      runtime::TestRuntime::make(0, runtime::SystemTime(std::chrono::milliseconds(1700000000123)));
  common::execution_context::ExecutionContext ctx{
      common::execution_context::RequestId("abc"),
      common::execution_context::ExecutionId(common::execution_context::ExecutionId::Bytes{}),
      std::nullopt,
      true,
      {common::execution_context::ClientIp("9.9.9.9"), std::nullopt}};
  AuditLogVars v = AuditLogVars::from_context(*rt, ctx, QuorvaActorVar{QuorvaActorVar::Member{3}});
  EXPECT_EQ(json::to_string(*v.lookup("requestId")), R"("abc")");
  EXPECT_EQ(json::to_string(*v.lookup("ip")), R"("9.9.9.9")");
  EXPECT_EQ(json::to_string(*v.lookup("userAgent")), "null");
  EXPECT_EQ(json::to_string(*v.lookup("now")), "1700000000123");
  EXPECT_EQ(json::to_string(*v.lookup("quorvaActor")), R"({"kind":"member","memberId":3})");
  EXPECT_EQ(v.lookup("IP"), std::nullopt);
}

// Long client headers used to fail every run that built the variables with an internal error;
// they are now cut so that their JSON text fits the bound.
TEST(AuditLogVarsTest, OversizedClientTextIsTruncatedNotFatal) {
  auto rt = runtime::TestRuntime::make(0, runtime::SystemTime(std::chrono::seconds(1)));
  // 512 control characters (the most the HTTP layer keeps) take 3074 bytes as JSON.
  std::string control_agent(512, '\x01');
  common::execution_context::ExecutionContext ctx{
      common::execution_context::RequestId("abc"),
      common::execution_context::ExecutionId(common::execution_context::ExecutionId::Bytes{}),
      std::nullopt,
      true,
      {std::nullopt, common::execution_context::ClientUserAgent(control_agent)}};
  AuditLogVars from_ctx = AuditLogVars::from_context(*rt, ctx, std::nullopt);
  EXPECT_EQ(json::to_string(*from_ctx.lookup("userAgent")).size(), 6u * 170 + 2);

  std::string long_ip(2000, '1');
  AuditLogVars direct("req", long_ip, std::string(3000, 'u'), kNow, std::nullopt);
  EXPECT_NO_THROW(direct.check_var_lengths());
  EXPECT_EQ(*direct.ip(), std::string(1024, '1'));
  EXPECT_EQ(direct.user_agent()->size(), 1024u);

  // The request id is the server's own: a long one is still the internal error.
  AuditLogVars long_request(std::string(1100, 'r'), std::nullopt, std::nullopt, kNow, std::nullopt);
  auto f = failure([&] { long_request.check_var_lengths(); });
  EXPECT_EQ(f.tag, "");
  EXPECT_EQ(f.message,
            "Audit log var \"requestId\" serialized length 1102 exceeds max 1026. This should be "
            "impossible.");
}

TEST(TruncateForJsonTest, FitsTheBoundAtCharacterBoundaries) {
  const std::string euro = "\xe2\x82\xac";  // three bytes
  struct Case {
    std::string in;
    uint64_t max;
    std::string out;
  } cases[] = {
      {"abc", 5, "abc"},
      {"abcd", 5, "abc"},
      {"a\"b", 5, "a\""},  // the quote costs two bytes
      {"a\"b", 4, "a"},
      {"\x01z", 8, "\x01"},
      {"\x01z", 7, ""},
      {"a" + euro, 5, "a"},
      {"a" + euro, 6, "a" + euro},
      {"", 2, ""},
  };
  for (const auto& c : cases) {
    std::string out = truncate_for_json(c.in, c.max);
    EXPECT_EQ(out, c.out) << c.in << " " << c.max;
    std::string literal;
    json::write_string(literal, out);
    EXPECT_LE(literal.size(), c.max);
  }
}

}  // namespace audit_log_lines_test
}  // namespace
}  // namespace quorva::events::audit_log_lines

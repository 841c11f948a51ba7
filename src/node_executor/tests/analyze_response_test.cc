#include <gtest/gtest.h>

#include <string>

#include "base/json/json.h"
#include "node_executor/analyze_response.h"

namespace quorva::node_executor {
namespace {
namespace analyze_response_test {

template <typename R>
std::string refusal(std::string_view text) {
  try {
    (void)R::try_from(json::parse(text));
  } catch (const errors::Error& e) {
    return e.display();
  }
  return "accepted";
}

TEST(AnalyzeResponse, Reads) {
  AnalyzeResponse r = AnalyzeResponse::try_from(json::parse(
      R"({"type":"success","message":"ignored","modules":{"b.js":[],"a.js":[)"
      R"({"name":"default","lineno":0,"udfType":"action","visibility":null,"extra":1},)"
      R"({"name":"f","lineno":7,"udfType":"query","visibility":{"kind":"public"},)"
      R"("args":{"type":"any"},"returns":null}]}})"));
  const auto& modules = std::get<AnalyzeResponse::Modules>(r.result);
  ASSERT_EQ(modules.size(), 2u);
  EXPECT_EQ(modules.begin()->first, "a.js");
  EXPECT_TRUE(modules.at("b.js").empty());
  const auto& fs = modules.at("a.js");
  ASSERT_EQ(fs.size(), 2u);
  EXPECT_EQ(fs[0].name, "default");
  EXPECT_EQ(fs[0].lineno, 0u);
  EXPECT_EQ(fs[0].visibility, std::nullopt);
  EXPECT_FALSE(fs[0].args);
  EXPECT_FALSE(fs[0].returns);
  EXPECT_EQ(fs[1].udf_type, "query");
  EXPECT_EQ(fs[1].visibility, model::modules::Visibility::Public);
  EXPECT_EQ(json::to_string(*fs[1].args), R"({"type":"any"})");
  EXPECT_FALSE(fs[1].returns);

  AnalyzeResponse error =
      AnalyzeResponse::try_from(json::parse(R"({"type":"error","message":"Failed to analyze"})"));
  EXPECT_EQ(std::get<ReplyError>(error.result).message, "Failed to analyze");
  EXPECT_FALSE(std::get<ReplyError>(error.result).frames);
}

TEST(AnalyzeResponse, Refusals) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"type":"error"})", "missing field `message`"},
      {R"({"type":"done","modules":{}})", "unknown variant `done`, expected `success` or `error`"},
      {R"({"modules":{}})", "missing field `type`"},
      {R"({"type":"success"})", "missing field `modules`"},
      {R"({"type":"success","modules":{"a.js":[{"name":"f","lineno":1,"udfType":"action",)"
       R"("visibility":{"kind":"private"}}]}})",
       "unknown variant `private`, expected `public` or `internal`"},
      {R"({"type":"success","modules":{"a.js":[{"name":"f","lineno":-1,"udfType":"action"}]}})",
       "invalid value: integer `-1`, expected u32"},
      {R"({"type":"success","modules":{"a.js":[{"name":"f","lineno":1.5,"udfType":"action"}]}})",
       "invalid type: floating point `1.5`, expected u32"},
      {R"({"type":"success","modules":{"a.js":[{"name":"f","name":"g","lineno":1,)"
       R"("udfType":"action"}]}})",
       "duplicate field `name`"},
  };
  for (const auto& [text, error] : cases) {
    // The parser's own refusals carry a position; the record readers' do not.
    EXPECT_TRUE(refusal<AnalyzeResponse>(text).starts_with(error))
        << text << "\n  got: " << refusal<AnalyzeResponse>(text);
  }
}

std::string digest(size_t n, int last = 0) {
  std::string out = "[";
  for (size_t i = 0; i < n; ++i) out += (i ? "," : "") + std::to_string(i + 1 == n ? last : 1);
  return out + "]";
}

TEST(BuildDepsResponse, ReadsAndRefuses) {
  BuildDepsResponse r = BuildDepsResponse::try_from(json::parse(
      R"({"type":"success","sha256Digest":)" + digest(32, 255) +
      R"(,"unzippedSizeBytes":5000,"zippedSizeBytes":1000})"));
  const auto& s = std::get<BuildDepsResponse::Success>(r.result);
  EXPECT_EQ(s.sha256_digest.bytes()[31], 255u);
  EXPECT_EQ(s.package_size.zipped_size_bytes, 1000u);
  EXPECT_EQ(s.package_size.unzipped_size_bytes, 5000u);

  BuildDepsResponse e = BuildDepsResponse::try_from(json::parse(R"({"type":"error","message":""})"));
  EXPECT_EQ(std::get<ReplyError>(e.result).message, "");

  const std::pair<std::string, std::string> cases[] = {
      {R"({"type":"success","sha256Digest":)" + digest(31) +
           R"(,"unzippedSizeBytes":1,"zippedSizeBytes":1})",
       "invalid length 31, expected an array of length 32"},
      {R"({"type":"success","sha256Digest":)" + digest(32, 256) +
           R"(,"unzippedSizeBytes":1,"zippedSizeBytes":1})",
       "invalid value: integer `256`, expected u8"},
      {R"({"type":"success","sha256Digest":)" + digest(32) + R"(,"zippedSizeBytes":1})",
       "missing field `unzippedSizeBytes`"},
      {R"({"type":"success","sha256Digest":)" + digest(32) +
           R"(,"unzippedSizeBytes":-5,"zippedSizeBytes":1})",
       "invalid value: integer `-5`, expected u64"},
  };
  for (const auto& [text, error] : cases) {
    EXPECT_EQ(refusal<BuildDepsResponse>(text), error) << text;
  }
}

}  // namespace analyze_response_test
}  // namespace
}  // namespace quorva::node_executor

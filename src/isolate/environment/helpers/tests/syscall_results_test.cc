// The answers of system calls, compared byte for byte.
#include "isolate/environment/helpers/syscall_results.h"

#include <gtest/gtest.h>

namespace quorva::isolate {
namespace {
namespace syscall_results_test {

value::DeveloperDocumentId some_id() {
  std::array<uint8_t, 16> bytes{};
  bytes[3] = 9;
  return value::DeveloperDocumentId(value::TableNumber::try_from(10001), value::InternalId(bytes));
}

TEST(SyscallResultsTest, Forms) {
  const std::string id = some_id().encode();
  const std::pair<std::string, std::string> cases[] = {
      {to_json_text(QueryPageResult{{}, true, "c1", std::nullopt, std::nullopt}),
       R"({"page":[],"isDone":true,"continueCursor":"c1","splitCursor":null,"pageStatus":null})"},
      {to_json_text(QueryPageResult{
           {R"({"a":1})", R"({"b":"x"})"}, false, "c\"2", "s", PageStatus::SplitRequired}),
       R"({"page":[{"a":1},{"b":"x"}],"isDone":false,"continueCursor":"c\"2","splitCursor":"s","pageStatus":"SplitRequired"})"},
      {to_json_text(QueryPageResult{{}, false, "c", std::nullopt, PageStatus::SplitRecommended}),
       R"({"page":[],"isDone":false,"continueCursor":"c","splitCursor":null,"pageStatus":"SplitRecommended"})"},
      {to_json_text(QueryStreamNextResult{std::nullopt, true}), R"({"value":null,"done":true})"},
      {to_json_text(QueryStreamNextResult{R"({"_id":"x"})", false}),
       R"({"value":{"_id":"x"},"done":false})"},
      {to_json_text(InsertResult{some_id()}), R"({"_id":")" + id + R"("})"},
      {to_json_text(std::optional<FileMetadataJson>{}), "null"},
      {to_json_text(
           std::optional<FileMetadataJson>{FileMetadataJson{"u-1", "ab01", 12, std::nullopt}}),
       R"({"storageId":"u-1","sha256":"ab01","size":12,"contentType":null})"},
      {to_json_text(TxMetricsJson{{1, -2}, {3, 4}, {5, 6}, {7, 8}, {9, 10}, {11, 12}, {13, 14}}),
       R"({"bytesRead":{"used":1,"remaining":-2},"bytesWritten":{"used":3,"remaining":4},)"
       R"("databaseQueries":{"used":5,"remaining":6},"documentsRead":{"used":7,"remaining":8},)"
       R"("documentsWritten":{"used":9,"remaining":10},"functionsScheduled":{"used":11,"remaining":12},)"
       R"("scheduledFunctionArgsBytes":{"used":13,"remaining":14}})"},
      {to_json_text(RequestMetadataJson{std::nullopt, "agent", "r1", std::nullopt, "tok"}),
       R"({"ip":null,"userAgent":"agent","requestId":"r1","scheduledFunctionId":null,"authToken":"tok"})"},
      {to_json_text(FunctionMetadataJson{"a.js:f", ""}), R"({"name":"a.js:f","componentPath":""})"},
      {to_json_text(DeploymentMetadataJson{"app", std::nullopt, "s16"}),
       R"({"name":"app","region":null,"class":"s16"})"},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
}

}  // namespace syscall_results_test
}  // namespace
}  // namespace quorva::isolate

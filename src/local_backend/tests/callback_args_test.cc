// The request bodies of the action callback routes read on their own: both record forms, the
// optional and required members of each, and failures that name the failing member.
#include "local_backend/callback_args.h"

#include <gtest/gtest.h>

#include <string>

#include "base/json/json.h"

namespace quorva::local_backend {
namespace {
namespace callback_args_test {

template <typename T>
T read_body(std::string_view text) {
  json::Reader r(text);
  const json::PathStep root;
  T out = T::read(r, root);
  r.finish();
  return out;
}

// The failure as the JSON body extractor words it after its prefix; "accepted" otherwise.
template <typename T>
std::string body_failure(std::string_view text) {
  try {
    (void)read_body<T>(text);
  } catch (const errors::Error& e) {
    const json::JsonError* je = json::find_json_error(e);
    return je == nullptr ? "no json error: " + e.display() : je->display();
  }
  return "accepted";
}

TEST(CallbackArgs, UdfCallBodies) {
  const NodeCallbackUdfPostRequest only_args = read_body<NodeCallbackUdfPostRequest>(
      R"({"args": {}, "version": "1.0", "mutationIdentifier": null})");
  EXPECT_FALSE(only_args.path || only_args.reference || only_args.function_handle ||
               only_args.format || only_args.mutation_identifier);
  EXPECT_EQ(only_args.args.text(), "{}");

  const NodeCallbackUdfPostRequest full = read_body<NodeCallbackUdfPostRequest>(
      R"({"path": "m:f", "reference": "r", "functionHandle": "h", "args": [1, {"a": [2]}],
          "format": "json", "mutationIdentifier": {"sessionId": "s", "requestId": 4294967295}})");
  EXPECT_EQ(full.path, "m:f");
  EXPECT_EQ(full.reference, "r");
  EXPECT_EQ(full.function_handle, "h");
  EXPECT_EQ(full.args.text(), R"([1, {"a": [2]}])");
  EXPECT_EQ(full.format, "json");
  ASSERT_TRUE(full.mutation_identifier.has_value());
  EXPECT_EQ(full.mutation_identifier->session_id, "s");
  EXPECT_EQ(full.mutation_identifier->request_id, 4294967295u);

  const NodeCallbackUdfPostRequest array =
      read_body<NodeCallbackUdfPostRequest>(R"(["m:f", null, null, 5, null, ["s", 7]])");
  EXPECT_EQ(array.path, "m:f");
  EXPECT_EQ(array.args.text(), "5");
  EXPECT_EQ(array.mutation_identifier->request_id, 7u);
}

TEST(CallbackArgs, OtherBodies) {
  const ScheduleJobRequest job =
      read_body<ScheduleJobRequest>(R"({"udfPath": "m:f", "udfArgs": {"x": 1}, "scheduledTs": 5})");
  EXPECT_EQ(job.udf_path, "m:f");
  EXPECT_FALSE(job.reference || job.function_handle);
  EXPECT_EQ(job.udf_args.text(), R"({"x": 1})");
  EXPECT_EQ(job.scheduled_ts, 5.0);
  EXPECT_EQ(read_body<ScheduleJobRequest>(R"([null, null, "a:b", [], 1.5])").scheduled_ts, 1.5);

  EXPECT_EQ(read_body<CancelDeveloperJobRequest>(R"({"id": "abc"})").id, "abc");
  const CreateFunctionHandleRequest handle = read_body<CreateFunctionHandleRequest>("{}");
  EXPECT_FALSE(handle.udf_path || handle.reference);
  EXPECT_EQ(read_body<GetParams>(R"(["sid"])").storage_id, "sid");
  EXPECT_EQ(read_body<AuditLogParams>(R"({"body": null})").body, "null");
  EXPECT_EQ(read_body<AuditLogParams>(R"({"body": {"a": [1]}})").body, R"({"a": [1]})");
  EXPECT_EQ(json::to_string(read_body<VectorSearchRequest>(R"({"query": {"limit": 3}})").query),
            R"({"limit":3})");
}

TEST(CallbackArgs, FailuresNameTheMember) {
  struct Case {
    std::string body;
    std::string failure;
  };
  const Case udf_cases[] = {
      {R"({"path": "a", "reference": "r", "functionHandle": "h", "format": null})",
       "missing field `args` at line 1 column 70"},
      {R"({"path": "a", "path": "b", "args": 1})", "duplicate field `path` at line 1 column 21"},
      {R"({"args": 1, "mutationIdentifier": {"sessionId": "s"}})",
       "mutationIdentifier: missing field `requestId` at line 1 column 52"},
      {R"({"args": 1, "mutationIdentifier": {"sessionId": "s", "requestId": -1}})",
       "mutationIdentifier.requestId: invalid value: integer `-1`, expected u32 at line 1 column "
       "68"},
      {R"({"args": 1, "mutationIdentifier": {"sessionId": "s", "requestId": 4294967296}})",
       "mutationIdentifier.requestId: invalid value: integer `4294967296`, expected u32 at line 1 "
       "column 76"},
      {R"({"args": 1, "mutationIdentifier": {"sessionId": "s", "requestId": 1.5}})",
       "mutationIdentifier.requestId: invalid type: floating point `1.5`, expected u32 at line 1 "
       "column 69"},
      {R"({"args": 1, "mutationIdentifier": 3})",
       "mutationIdentifier: invalid type: integer `3`, expected struct MutationIdentifierJson at "
       "line 1 column 35"},
      {R"(["m:f", null, null, 5])",
       "invalid length 4, expected struct NodeCallbackUdfPostRequest with 6 elements at line 1 "
       "column 22"},
      {"true",
       "invalid type: boolean `true`, expected struct NodeCallbackUdfPostRequest at line 1 column "
       "4"},
  };
  for (const Case& c : udf_cases) {
    EXPECT_EQ(body_failure<NodeCallbackUdfPostRequest>(c.body), c.failure) << c.body;
  }
  EXPECT_EQ(body_failure<ScheduleJobRequest>(R"({"udfArgs": 1, "scheduledTs": "5"})"),
            "scheduledTs: invalid type: string \"5\", expected f64 at line 1 column 33");
  EXPECT_EQ(body_failure<ScheduleJobRequest>(R"({"scheduledTs": 5})"),
            "missing field `udfArgs` at line 1 column 18");
  EXPECT_EQ(body_failure<AuditLogParams>("{}"), "missing field `body` at line 1 column 2");
  EXPECT_EQ(body_failure<GetParams>("[]"),
            "invalid length 0, expected struct GetParams with 1 element at line 1 column 2");
  EXPECT_EQ(body_failure<CancelDeveloperJobRequest>(R"({"id": 1})"),
            "id: invalid type: integer `1`, expected a string at line 1 column 8");
}

}  // namespace callback_args_test
}  // namespace
}  // namespace quorva::local_backend

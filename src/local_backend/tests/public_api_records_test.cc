// The request records of the public function-call API read on their own (both record forms,
// paths in failures, the wire timestamp), the parsers of function paths and document ids, and
// the conversion of a function's result into each value format.
#include <gtest/gtest.h>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <array>
#include <string>

#include "base/json/json.h"
#include "errors/testing.h"
#include "local_backend/args_structs.h"
#include "local_backend/parse.h"
#include "local_backend/public_api.h"

namespace quorva::local_backend {
namespace {
namespace public_api_records_test {

using errors::testing::catch_error;

template <typename T>
T read_body(std::string_view text) {
  json::Reader r(text);
  const json::PathStep root;
  T out = T::read(r, root);
  r.finish();
  return out;
}

// The failure text of a body, as the JSON body extractor words it after its prefix.
template <typename T>
std::string body_failure(std::string_view text) {
  try {
    (void)read_body<T>(text);
  } catch (const errors::Error& e) {
    const json::JsonError* je = json::find_json_error(e);
    return (je == nullptr ? "no json error: " : (je->is_data() ? "data: " : "syntax: ")) +
           (je == nullptr ? e.display() : je->display());
  }
  return "accepted";
}

TEST(PublicApiRecords, BothFormsOfEveryRecord) {
  const UdfPostRequest object = read_body<UdfPostRequest>(
      R"({"Path": 1, "path": "m:f", "args": {"deep": [[[{"x": [1]}]]]}, "extra": {"a": [1, {}]},
          "format": null})");
  EXPECT_EQ(object.path, "m:f");
  EXPECT_EQ(object.args.text(), R"({"deep": [[[{"x": [1]}]]]})");
  EXPECT_FALSE(object.format.has_value());

  const UdfPostRequest array = read_body<UdfPostRequest>(R"(["a:b", [1, 2], "json"])");
  EXPECT_EQ(array.path, "a:b");
  EXPECT_EQ(array.args.text(), "[1, 2]");
  EXPECT_EQ(array.format, "json");

  const UdfPostWithTsRequest with_ts =
      read_body<UdfPostWithTsRequest>(R"({"ts": "AQAAAAAAAAA=", "args": 5, "path": "p"})");
  EXPECT_EQ(with_ts.ts.text, "AQAAAAAAAAA=");
  EXPECT_EQ(with_ts.args.text(), "5");

  const UdfPostRequestWithComponent with_component =
      read_body<UdfPostRequestWithComponent>(R"([null, "m:f", "x", null])");
  EXPECT_FALSE(with_component.component_path.has_value());
  EXPECT_EQ(with_component.args.text(), R"("x")");

  const UdfPostRequestArgsOnly args_only = read_body<UdfPostRequestArgsOnly>(R"({"args": {}})");
  EXPECT_EQ(args_only.args.text(), "{}");

  EXPECT_TRUE(read_body<QueryBatchArgs>(R"({"queries": []})").queries.empty());
  EXPECT_EQ(read_body<QueryBatchArgs>(R"([[["a", 1, null], {"path": "b", "args": 2}]])")
                .queries.at(1)
                .path,
            "b");
}

TEST(PublicApiRecords, FailuresNameTheField) {
  struct Case {
    std::string body;
    std::string failure;
  };
  const Case post_cases[] = {
      {R"({"path": "a"})", "data: missing field `args` at line 1 column 13"},
      {R"({"path": "a", "path": "a", "args": 1})",
       "data: duplicate field `path` at line 1 column 21"},
      {R"({"Path": "a", "args": 1})", "data: missing field `path` at line 1 column 24"},
      {R"({"path": 1, "args": 1})",
       "data: path: invalid type: integer `1`, expected a string at line 1 column 10"},
      {R"({"path": "a", "args": 1, "format": 3})",
       "data: format: invalid type: integer `3`, expected a string at line 1 column 36"},
      {R"(["a:b", {}])",
       "data: invalid length 2, expected struct UdfPostRequest with 3 elements at line 1 column "
       "11"},
      {R"(["a:b", {}, null, 1])", "syntax: trailing characters at line 1 column 19"},
      {R"("text")",
       "data: invalid type: string \"text\", expected struct UdfPostRequest at line 1 "
       "column 6"},
      {R"({"path": "a", "args": [1,}]})", "syntax: args: expected value at line 1 column 26"},
  };
  for (const Case& c : post_cases) {
    EXPECT_EQ(body_failure<UdfPostRequest>(c.body), c.failure) << c.body;
  }
  EXPECT_EQ(body_failure<QueryBatchArgs>(R"({"queries": [{"path": "a", "args": 1}, {"path": 2}]})"),
            "data: queries[1].path: invalid type: integer `2`, expected a string at line 1 column "
            "49");
  EXPECT_EQ(body_failure<QueryBatchArgs>("[]"),
            "data: invalid length 0, expected struct QueryBatchArgs with 1 element at line 1 "
            "column 2");
  EXPECT_EQ(body_failure<UdfPostWithTsRequest>(R"({"path": "a", "args": 1, "ts": 1})"),
            "data: ts: invalid type: integer `1`, expected a string at line 1 column 32");
}

TEST(PublicApiRecords, SerializedTimestamps) {
  const auto ts = [](std::string text) {
    return SerializedTs{std::move(text)}.to_timestamp().nanos();
  };
  EXPECT_EQ(ts("AQAAAAAAAAA="), 1u);
  EXPECT_EQ(ts("AQAAAAAAAAA"), 1u);
  EXPECT_EQ(SerializedTs::from_timestamp(sync_types::Timestamp::min()).text, "AAAAAAAAAAA=");
  EXPECT_EQ(SerializedTs::from_timestamp(sync_types::Timestamp::max()).text, "/////////38=");
  EXPECT_EQ(ts(SerializedTs::from_timestamp(sync_types::Timestamp::from_u64(1234567890123)).text),
            1234567890123u);

  struct Refused {
    std::string text;
    std::string message;
  };
  const Refused refused[] = {
      {"AQAAAA==", "Wrong number of bytes for SerializedTs."},
      {"AAAAAAAAAIA=", "ts 9223372036854775808 too large"},
      {"AQAAAAAAAA-_", ""},  // the URL-safe alphabet is not Base64 here
  };
  for (const Refused& r : refused) {
    const auto caught = catch_error([&] { (void)ts(r.text); });
    EXPECT_TRUE(caught.thrown) << r.text;
    EXPECT_FALSE(caught.tag.has_value()) << r.text;  // answered as an internal error
    if (!r.message.empty()) {
      EXPECT_EQ(caught.message, r.message);
    }
  }
}

TEST(PublicApiRecords, FunctionPaths) {
  EXPECT_EQ(parse_udf_path("messages").to_string(), "messages.js:default");
  EXPECT_EQ(parse_udf_path("dir/sub:fn").to_string(), "dir/sub.js:fn");
  const auto bad = catch_error([] { (void)parse_udf_path("bad module!:fn"); });
  EXPECT_EQ(bad.tag, "BadQuorvaFunctionIdentifier");
  EXPECT_TRUE(bad.bad_request);
  EXPECT_TRUE(bad.message.starts_with("bad module!:fn is not a valid path to a Quorva function. "))
      << bad.message;
  EXPECT_GT(bad.message.size(), std::string("bad module!:fn is not a valid path to a Quorva "
                                            "function. ")
                                    .size());
}

TEST(PublicApiRecords, DocumentIdsOfOneTable) {
  value::TableMapping mapping;
  const auto tablet = [](uint8_t b) {
    value::TabletId id;
    id.bytes.fill(b);
    return id;
  };
  const value::TableName notes = value::TableName::from_str("notes");
  const value::TableName users = value::TableName::from_str("users");
  mapping.insert(tablet(1), value::TableNamespace::global(), value::TableNumber::try_from(10001),
                 notes);
  mapping.insert(tablet(2), value::TableNamespace::global(), value::TableNumber::try_from(10002),
                 users);
  const value::NamespacedTableMapping view =
      mapping.namespace_view(value::TableNamespace::global());
  std::array<uint8_t, 16> internal{};
  internal.fill(7);
  const auto id_in = [&](uint32_t number) {
    return value::DeveloperDocumentId(value::TableNumber::try_from(number),
                                      value::InternalId(internal))
        .encode();
  };

  const value::ResolvedDocumentId ok = parse_document_id(id_in(10001), view, notes);
  EXPECT_EQ(ok.tablet_id, tablet(1));
  EXPECT_EQ(ok.developer_id.encode(), id_in(10001));

  struct Case {
    std::string id;
    std::string cause;  // text found only in the chain underneath
  };
  const Case refused[] = {
      {id_in(10002), ""},                                 // another table's document
      {id_in(10003), "cannot find table with id 10003"},  // no such table here
      {"not-an-id", ""},
  };
  for (const Case& c : refused) {
    const auto caught = catch_error([&] { (void)parse_document_id(c.id, view, notes); });
    EXPECT_EQ(caught.tag, "InvalidId") << c.id;
    EXPECT_EQ(caught.message, "Invalid ID for table notes") << c.id;
    if (!c.cause.empty()) {
      EXPECT_NE(caught.chain.find(c.cause), std::string::npos) << caught.chain;
    }
  }
}

TEST(PublicApiRecords, ExportValueInEachFormat) {
  const auto packed = value::JsonPackedValue<value::QuorvaValue>::from_stored_text(
      R"({"n":{"$integer":"BQAAAAAAAAA="},"b":{"$bytes":"AQI="},"f":1.5})");
  const auto unknown = common::version::ClientVersion::unknown();
  const auto npm = [](std::string v) { return common::version::ClientVersion::parse("npm-" + v); };
  EXPECT_EQ(export_value(packed, value::ValueFormat::EncodedJson, unknown), packed.as_str());
  EXPECT_EQ(export_value(packed, value::ValueFormat::CleanJson, unknown),
            R"({"b":"AQI=","f":1.5,"n":"5"})");
  EXPECT_EQ(export_value(packed, value::ValueFormat::ExportJson, unknown),
            R"({"b":{"$bytes":"AQI="},"f":1.5,"n":5})");
  // No format: the client version's default.
  EXPECT_EQ(export_value(packed, std::nullopt, npm("1.4.0")), packed.as_str());
  EXPECT_EQ(export_value(packed, std::nullopt, npm("1.4.1")), R"({"b":"AQI=","f":1.5,"n":"5"})");

  // A stored text that is no value: the clean forms refuse it with the rewritten message, the
  // encoded form passes JSON through but refuses what is not JSON.
  const auto not_a_value =
      value::JsonPackedValue<value::QuorvaValue>::from_stored_text(R"({"$weird": 1})");
  const auto refused =
      catch_error([&] { (void)export_value(not_a_value, value::ValueFormat::CleanJson, unknown); });
  EXPECT_TRUE(refused.thrown);
  EXPECT_TRUE(refused.message.starts_with("Function return value invalid: ")) << refused.message;
  const auto broken = value::JsonPackedValue<value::QuorvaValue>::from_stored_text("{");
  EXPECT_TRUE(catch_error([&] {
                (void)export_value(broken, value::ValueFormat::EncodedJson, unknown);
              }).thrown);
}

}  // namespace public_api_records_test
}  // namespace
}  // namespace quorva::local_backend

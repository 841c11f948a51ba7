// The argument records of system calls: object and array forms, defaults, and the reader's exact
// messages.
#include "isolate/environment/helpers/syscall_args.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "base/json/json.h"
#include "errors/testing.h"

namespace quorva::isolate::syscall_args {
namespace {
namespace syscall_args_test {

using errors::testing::catch_error;

struct RefusalCase {
  std::string name;
  std::function<void(const json::Value&)> read;
  std::string args;
  std::string message;
};

class ArgsRefusalTest : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(ArgsRefusalTest, RefusesWithTheReaderMessage) {
  const RefusalCase& c = GetParam();
  json::Value v = json::parse(c.args);
  auto caught = catch_error([&] { c.read(v); });
  ASSERT_TRUE(caught.thrown) << c.args;
  EXPECT_EQ(caught.message, c.message);
  EXPECT_FALSE(caught.tag.has_value()) << "reader errors carry no metadata";
}

auto get = [](const json::Value& v) { read_get_args(v); };
auto page = [](const json::Value& v) { read_query_page_args(v); };
auto remove_ = [](const json::Value& v) { read_remove_args(v); };
auto insert = [](const json::Value& v) { read_insert_args(v); };
auto count = [](const json::Value& v) { read_count_args(v); };
auto next = [](const json::Value& v) { read_query_stream_next_args(v); };
auto audit = [](const json::Value& v) { read_deployment_audit_log_args(v); };
auto schedule = [](const json::Value& v) { read_schedule_args(v); };

INSTANTIATE_TEST_SUITE_P(
    Cases, ArgsRefusalTest,
    ::testing::Values(
        RefusalCase{"string_whole", count, R"("abc")",
                    R"(invalid type: string "abc", expected struct CountArgs)"},
        RefusalCase{"number_whole", get, "5", "invalid type: integer `5`, expected struct GetArgs"},
        RefusalCase{"null_whole", get, "null", "invalid type: unit value, expected struct GetArgs"},
        RefusalCase{"is_system_null", get, R"({"id":"x","isSystem":null})",
                    "invalid type: unit value, expected a boolean"},
        RefusalCase{"id_missing", get, R"({"table":"t"})", "missing field `id`"},
        RefusalCase{"first_missing_in_field_order", insert, "{}", "missing field `table`"},
        RefusalCase{"type_before_missing", insert, R"({"value":1,"table":5})",
                    "invalid type: integer `5`, expected a string"},
        RefusalCase{"page_size_fraction", page, R"({"query":{},"pageSize":2.5})",
                    "invalid type: floating point `2.5`, expected u64"},
        RefusalCase{"page_size_whole_float", page, R"({"query":{},"pageSize":10.0})",
                    "invalid type: floating point `10.0`, expected u64"},
        RefusalCase{"page_size_exponent", page, R"({"query":{},"pageSize":1e2})",
                    "invalid type: floating point `100.0`, expected u64"},
        RefusalCase{"page_size_negative", page, R"({"query":{},"pageSize":-1})",
                    "invalid value: integer `-1`, expected u64"},
        RefusalCase{"query_id_over_u32", next, R"({"queryId":4294967296})",
                    "invalid value: integer `4294967296`, expected u32"},
        RefusalCase{"array_too_short", remove_, R"(["users"])",
                    "invalid length 1, expected struct RemoveArgs with 2 elements"},
        RefusalCase{"array_too_long", get, R"([null,"x",false,null,1])",
                    "invalid length 5, expected fewer elements in array"},
        RefusalCase{"array_page_without_sizes", page, R"([{},null,null])",
                    "invalid length 3, expected struct QueryPageArgs with 7 elements"},
        RefusalCase{"one_element_word", next, "[]",
                    "invalid length 0, expected struct QueryStreamNextArgs with 1 element"},
        RefusalCase{"metadata_array", audit, R"({"action":"a","metadata":[]})",
                    "invalid type: sequence, expected a map"},
        RefusalCase{"ts_string", schedule, R"({"ts":"1","args":{}})",
                    R"(invalid type: string "1", expected f64)"}),
    [](const ::testing::TestParamInfo<RefusalCase>& info) { return info.param.name; });

TEST(SyscallArgsTest, GetDefaultsAndArrayForm) {
  GetArgs only_id = read_get_args(json::parse(R"({"id":"abc"})"));
  EXPECT_EQ(only_id.id, "abc");
  EXPECT_FALSE(only_id.table.has_value());
  EXPECT_FALSE(only_id.is_system);
  EXPECT_FALSE(only_id.version.has_value());

  GetArgs array = read_get_args(json::parse(R"([null,"abc"])"));
  EXPECT_EQ(array.id, "abc");
  EXPECT_FALSE(array.table.has_value());
  EXPECT_FALSE(array.is_system);

  GetArgs full = read_get_args(json::parse(R"(["t","abc",true,"1.2.3"])"));
  EXPECT_EQ(full.table, "t");
  EXPECT_TRUE(full.is_system);
  EXPECT_EQ(full.version, "1.2.3");
}

TEST(SyscallArgsTest, UnknownMembersAreSkipped) {
  StorageIdArgs s = read_storage_get_metadata_args(
      json::parse(R"({"requestId":"r","version":"1","storageId":"s"})"));
  EXPECT_EQ(s.storage_id, "s");
  RemoveArgs r = read_remove_args(json::parse(R"([null,"the-id"])"));
  EXPECT_FALSE(r.table.has_value());
  EXPECT_EQ(r.id, "the-id");
}

TEST(SyscallArgsTest, QueryPageOptionalsAndTrailingVersion) {
  QueryPageArgs p = read_query_page_args(
      json::parse(R"({"query":{"a":1},"pageSize":10,"maximumRowsRead":null,"cursor":null})"));
  EXPECT_EQ(p.page_size, 10u);
  EXPECT_FALSE(p.maximum_rows_read.has_value());
  EXPECT_FALSE(p.cursor.has_value());
  EXPECT_EQ(json::to_string(p.query), R"({"a":1})");

  QueryPageArgs a = read_query_page_args(json::parse(R"([{},"c","e",3,7,8])"));
  EXPECT_EQ(a.cursor, "c");
  EXPECT_EQ(a.end_cursor, "e");
  EXPECT_EQ(a.maximum_rows_read, 7u);
  EXPECT_EQ(a.maximum_bytes_read, 8u);
  EXPECT_FALSE(a.version.has_value());

  QueryPageArgs big =
      read_query_page_args(json::parse(R"({"query":{},"pageSize":18446744073709551615})"));
  EXPECT_EQ(big.page_size, 18446744073709551615u);
}

TEST(SyscallArgsTest, RepeatedKeyIsRefusedWhenTheTextIsParsed) {
  auto caught = catch_error(
      [] { read_query_page_args(json::parse(R"({"query":{},"pageSize":1,"pageSize":2})")); });
  ASSERT_TRUE(caught.thrown);
  EXPECT_EQ(caught.message.rfind("duplicate field `pageSize`", 0), 0u) << caught.message;
}

TEST(SyscallArgsTest, ScheduleAndRunUdf) {
  ScheduleArgs s = read_schedule_args(json::parse(R"({"name":"a.js:f","ts":12,"args":[{}]})"));
  EXPECT_EQ(s.ts, 12.0);
  EXPECT_EQ(s.name, "a.js:f");
  EXPECT_EQ(json::to_string(s.args), "[{}]");

  RunUdfArgs r = read_run_udf_args(json::parse(
      R"({"udfType":"query","functionHandle":"h","name":"a.js:f","args":{},"transactionLimits":null})"));
  EXPECT_EQ(r.udf_type, "query");
  EXPECT_EQ(r.function_handle, "h");
  EXPECT_FALSE(r.transaction_limits.has_value());
  RunUdfArgs with_limits = read_run_udf_args(
      json::parse(R"({"udfType":"query","args":{},"transactionLimits":{"x":1}})"));
  ASSERT_TRUE(with_limits.transaction_limits.has_value());
  EXPECT_TRUE(with_limits.transaction_limits->is_object());
}

}  // namespace syscall_args_test
}  // namespace
}  // namespace quorva::isolate::syscall_args

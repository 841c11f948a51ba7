// Argument errors of system calls, the table and system-table checks, and the refusals built for
// queries, mutations and the environments that run no functions.
#include "isolate/environment/helpers/syscall_errors.h"

#include <gtest/gtest.h>

#include "base/json/json.h"
#include "errors/error_chain.h"
#include "errors/testing.h"
#include "isolate/environment/helpers/syscall_args.h"
#include "isolate/environment/helpers/syscall_decode.h"
#include "value/id_v6.h"

namespace quorva::isolate {
namespace {
namespace syscall_errors_test {

using errors::testing::catch_error;

std::string id_of_table(uint32_t table) {
  std::array<uint8_t, 16> bytes{};
  bytes[0] = 7;
  return value::DeveloperDocumentId(value::TableNumber::try_from(table), value::InternalId(bytes))
      .encode();
}

struct DecodeCase {
  std::string name;
  std::function<void()> decode;
  std::string message;
};

class DecodeRefusalTest : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeRefusalTest, IsAnInvalidArgumentNamingCallAndArgument) {
  auto caught = catch_error(GetParam().decode);
  ASSERT_TRUE(caught.thrown);
  EXPECT_EQ(caught.message, GetParam().message);
  EXPECT_EQ(caught.tag, "InvalidArgument");
  EXPECT_TRUE(caught.bad_request);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DecodeRefusalTest,
    ::testing::Values(
        DecodeCase{"count_bad_table",
                   [] {
                     with_argument_error("db.count", [] {
                       return decode_table_name(
                           syscall_args::read_count_args(json::parse(R"({"table":"1x"})")).table);
                     });
                   },
                   "Invalid argument `table` for `db.count`: Invalid first character '1' in 1x: "
                   "Identifiers must start with an alphabetic character or underscore"},
        DecodeCase{
            "cancel_job_not_base32",
            [] { decode_cancel_job(json::parse(R"({"id":"!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!"})")); },
            "Invalid argument `id` for `db.cancel_job`: Unable to decode ID: ID wasn't "
            "valid base32"},
        DecodeCase{
            "get_string_args", [] { decode_get(json::parse(R"("x")")); },
            R"(Invalid arguments for `db.get`: invalid type: string "x", expected struct GetArgs)"},
        DecodeCase{"system_get_bad_id",
                   [] { decode_get(json::parse(R"({"id":"short","isSystem":true})")); },
                   "Invalid argument `id` for `db.system.get`: Unable to decode ID: Invalid ID "
                   "length 5"},
        DecodeCase{
            "get_bad_version",
            [] {
              decode_get(json::Value(json::Object{{"id", id_of_table(10001)}, {"version", "1.2"}}));
            },
            "Invalid arguments for `db.get`: Invalid client version 1.2"},
        DecodeCase{"get_other_table",
                   [] {
                     GetSyscallArgs g = decode_get(json::Value(
                         json::Object{{"id", id_of_table(10001)}, {"table", "messages"}}));
                     check_get_table(g, value::TableName::from_str("users"));
                   },
                   "Invalid argument `id` for `db.get`: expected to be an Id<\"messages\">, got "
                   "Id<\"users\"> instead."},
        DecodeCase{"insert_value_array",
                   [] {
                     with_argument_error("db.insert", [] {
                       auto a = syscall_args::read_insert_args(
                           json::parse(R"({"table":"1bad","value":[1]})"));
                       decode_document_value(a.value);
                       decode_table_name(a.table);
                     });
                   },
                   "Invalid argument `value` for `db.insert`: Value must be an Object"},
        DecodeCase{"storage_bad_id",
                   [] { decode_storage_get_metadata(json::parse(R"({"storageId":"nope"})")); },
                   "Invalid argument `storageId` for `storage.getMetadata`: Invalid storage ID: "
                   "\"nope\". Storage ID should be an\n                    Id of '_storage' "
                   "table, or a UUID string."},
        DecodeCase{"target_missing",
                   [] { parse_name_or_reference("scheduler", std::nullopt, std::nullopt); },
                   "Invalid arguments for `scheduler`: Missing required argument 'name'"}),
    [](const ::testing::TestParamInfo<DecodeCase>& info) { return info.param.name; });

TEST(SyscallErrorsTest, TargetPrefersName) {
  common::components::Reference r =
      parse_name_or_reference("runUdf", std::string("a.js:f"), std::string("bad ref"));
  const auto* f = std::get_if<common::components::Reference::Function>(&r.variant());
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->path.to_string(), "a.js:f");
}

TEST(SyscallErrorsTest, DecodedGetKeepsFlagsAndVersion) {
  GetSyscallArgs g = decode_get(json::Value(
      json::Object{{"id", id_of_table(10001)}, {"isSystem", true}, {"version", "1.2.3-alpha.1"}}));
  EXPECT_TRUE(g.is_system);
  EXPECT_EQ(g.call, "db.system.get");
  ASSERT_TRUE(g.version.has_value());
  EXPECT_EQ(g.version->version.to_string(), "1.2.3-alpha.1");
  EXPECT_EQ(g.id.encode(), id_of_table(10001));
}

TEST(SyscallErrorsTest, TableChecksKeepTheirOwnTags) {
  auto other = catch_error(
      [] { check_table_name(std::string("messages"), value::TableName::from_str("users")); });
  EXPECT_EQ(other.tag, "InvalidTable");
  // Named as the argument "id", over the check's own message.
  EXPECT_EQ(other.chain, "id: expected to be an Id<\"messages\">, got Id<\"users\"> instead.");
  EXPECT_FALSE(catch_error([] {
                 check_table_name(std::nullopt, value::TableName::from_str("users"));
                 check_table_name(std::string("users"), value::TableName::from_str("users"));
               }).thrown);

  auto system =
      catch_error([] { system_table_guard(value::TableName::from_str("_storage"), false); });
  EXPECT_EQ(system.tag, "SystemTableError");
  EXPECT_EQ(system.message, "System tables can only be accessed with db.system.");
  auto user = catch_error([] { system_table_guard(value::TableName::from_str("users"), true); });
  EXPECT_EQ(user.message, "User tables cannot be accessed with db.system.");
  EXPECT_FALSE(catch_error([] {
                 system_table_guard(value::TableName::from_str("_storage"), true);
                 system_table_guard(value::TableName::from_str("users"), false);
               }).thrown);
}

TEST(SyscallErrorsTest, CallClasses) {
  for (std::string_view db :
       {"get", "count", "insert", "update", "remove", "replace", "queryPage", "queryStreamNext"}) {
    EXPECT_EQ(syscall_name_for_error(db), "Db") << db;
    EXPECT_EQ(syscall_description_for_error(db), "Database") << db;
  }
  for (std::string_view other : {"db.get", "Get", "getAll", "1.0/get"}) {
    EXPECT_EQ(syscall_name_for_error(other), "Syscall") << other;
    EXPECT_EQ(syscall_description_for_error(other), "Syscall " + std::string(other));
  }
}

TEST(SyscallErrorsTest, RejectedBeforeExecutionBecomesOverloaded) {
  errors::Error rejected = remove_rejected_before_execution(
      errors::into_error(errors::ErrorMetadata::rejected_before_execution("TooBusy", "busy now")));
  const auto* md = errors::find_metadata(rejected);
  ASSERT_NE(md, nullptr);
  EXPECT_TRUE(md->code.is(errors::ErrorCode::Kind::Overloaded));
  EXPECT_EQ(md->short_msg, "TooBusy");
  EXPECT_EQ(md->msg, "busy now");

  errors::Error occ = remove_rejected_before_execution(errors::into_error(
      errors::ErrorMetadata::user_occ(std::nullopt, std::nullopt, std::nullopt)));
  EXPECT_TRUE(errors::is_occ(occ));
}

}  // namespace syscall_errors_test
}  // namespace
}  // namespace quorva::isolate

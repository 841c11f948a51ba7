// Connector records and streams: readers of both shapes with their refusals, the key and table
// rewrites with their clash rule, deletion marks and the removed change-data-capture fields, and
// the primary-key checks.
#include <gtest/gtest.h>

#include "application/airbyte_import/airbyte_import.h"
#include "errors/error_chain.h"
#include "value/value_json.h"

namespace quorva::application::airbyte_import {
namespace {
namespace airbyte_records_test {

std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const errors::Error& e) {
    return e.display();
  }
  return "";
}

TEST(AirbyteRecords, KeyRewrites) {
  struct Case {
    std::string in;
    std::string out;  // or the error
  };
  const Case cases[] = {
      {R"({"name":"a","_ab_cdc_lsn":1,"$type":"x"})", R"({"name":"a","source_ab_cdc_lsn":1,"source_type":"x"})"},
      {R"({"_a":1,"source_a":2})", R"({"source_source_a":1,"source_a":2})"},
      {R"({"_a":1,"$a":2})", R"({"source_a":2})"},
      {R"({"nested":{"_id":[{"$x":1}]}})", R"({"nested":{"source_id":[{"source_x":1}]}})"},
      {R"([1,{"_k":null}])", R"([1,{"source_k":null}])"},
      {R"({"_a":1,"source_a":2,"source_source_a":3,"source_source_source_a":4})",
       "Too many duplicate field names found for modified field source_source_source_source_a"},
      {R"("plain")", R"("plain")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    std::string got;
    std::string err = error_of([&] { got = json::to_string(valid_json(json::parse(c.in))); });
    EXPECT_EQ(err.empty() ? got : err, c.out);
  }
}

TEST(AirbyteRecords, RecordsAndDeletion) {
  struct Case {
    std::string message;
    std::string table;
    std::string object;
    bool deleted;
  };
  const Case cases[] = {
      {R"({"tableName":"users","data":{"n":1,"_ab_cdc_deleted_at":"2024-01-01","_ab_cdc_lsn":5}})",
       "users", R"({"n":1.0})", true},
      {R"({"tableName":"_users","data":{"n":1,"_ab_cdc_deleted_at":null}})", "source_users",
       R"({"n":1.0})", false},
      {R"(["Order Items",{"x":"y"}])", "source_order_items", R"({"x":"y"})", false},
      {R"({"tableName":"t","data":{"k":null},"extra":true})", "t", R"({"k":null})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    AirbyteRecord r = AirbyteRecord::try_from(AirbyteRecordMessage::from_json(json::parse(c.message)));
    EXPECT_EQ(r.table_name.to_string(), c.table);
    EXPECT_EQ(value::json_serialize(r.object), c.object);
    EXPECT_EQ(r.deleted, c.deleted);
  }
  const std::pair<std::string, std::string> refusals[] = {
      {R"({"data":{}})", "missing field `tableName`"},
      {R"({"tableName":"t"})", "missing field `data`"},
      {R"({"tableName":7,"data":{}})", "invalid type: number, expected a string"},
      {R"(["t"])", "invalid length 1, expected struct AirbyteRecordMessage with 2 elements"},
      {R"("t")", "invalid type: string, expected struct AirbyteRecordMessage"},
  };
  for (const auto& [text, message] : refusals) {
    EXPECT_EQ(error_of([&] { (void)AirbyteRecordMessage::from_json(json::parse(text)); }), message) << text;
  }
  EXPECT_EQ(error_of([&] {
              (void)AirbyteRecord::try_from(AirbyteRecordMessage::from_json(json::parse(R"({"tableName":"t","data":[1]})")));
            }),
            "Value must be an Object");
}

TEST(AirbyteRecords, StreamsAndPrimaryKeys) {
  auto stream = [](std::string_view text) {
    return ValidatedAirbyteStream::try_from(AirbyteStream::from_json(json::parse(text)));
  };
  EXPECT_FALSE(stream(R"({"jsonSchema":{}})").primary_key.has_value());
  EXPECT_FALSE(stream(R"({"primaryKey":null,"jsonSchema":{}})").primary_key.has_value());
  auto pk = stream(R"({"primaryKey":[["id"],["meta","region"]],"jsonSchema":{}})").primary_key;
  ASSERT_TRUE(pk);
  EXPECT_EQ(pk->fields().to_text(), "[id, meta.region]");
  std::string many = "[";
  for (int i = 0; i < 16; ++i) many += std::string(i ? "," : "") + "[\"f" + std::to_string(i) + "\"]";
  many += "]";
  EXPECT_EQ(stream(R"({"primaryKey":)" + many + R"(,"jsonSchema":{}})").primary_key->fields().len(), 16u);
  try {
    (void)stream(R"({"primaryKey":[],"jsonSchema":{}})");
    ADD_FAILURE();
  } catch (const errors::Error& e) {
    EXPECT_EQ(errors::short_msg(e), "EmptyPrimaryKey");
    EXPECT_EQ(errors::msg(e), "Primary keys cannot be empty");
  }
  for (std::string_view bad : {R"({"primaryKey":[[]],"jsonSchema":{}})",
                               R"({"primaryKey":[["_id"]],"jsonSchema":{}})",
                               R"({"primaryKey":[["a"],["a"]],"jsonSchema":{}})",
                               R"({"primaryKey":[["a b"]],"jsonSchema":{}})",
                               R"({"primaryKey":[["a"]]})"}) {
    EXPECT_FALSE(error_of([&] { (void)stream(bad); }).empty()) << bad;
  }
}

}  // namespace airbyte_records_test
}  // namespace
}  // namespace quorva::application::airbyte_import

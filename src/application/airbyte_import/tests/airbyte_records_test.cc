// Connector records and streams: the key and table rewrites with their clash rule, deletion marks
// and the removed change-data-capture fields, and the primary-key checks with their refusals.
// (The readers of the request's records are the streaming import route's.)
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
    std::string table_in;
    std::string data;
    std::string table;
    std::string object;
    bool deleted;
  };
  const Case cases[] = {
      {"users", R"({"n":1,"_ab_cdc_deleted_at":"2024-01-01","_ab_cdc_lsn":5})", "users",
       R"({"n":1.0})", true},
      {"_users", R"({"n":1,"_ab_cdc_deleted_at":null})", "source_users", R"({"n":1.0})", false},
      {"Order Items", R"({"x":"y"})", "source_order_items", R"({"x":"y"})", false},
      {"t", R"({"k":null})", "t", R"({"k":null})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data);
    AirbyteRecord r = AirbyteRecord::try_from(AirbyteRecordMessage{c.table_in, json::parse(c.data)});
    EXPECT_EQ(r.table_name.to_string(), c.table);
    EXPECT_EQ(value::json_serialize(r.object), c.object);
    EXPECT_EQ(r.deleted, c.deleted);
  }
  EXPECT_EQ(error_of([&] {
              (void)AirbyteRecord::try_from(AirbyteRecordMessage{"t", json::parse("[1]")});
            }),
            "Value must be an Object");
}

TEST(AirbyteRecords, StreamsAndPrimaryKeys) {
  using Paths = std::vector<std::vector<std::string>>;
  auto stream = [](std::optional<Paths> key) {
    return ValidatedAirbyteStream::try_from(AirbyteStream{std::move(key), json::Value()});
  };
  EXPECT_FALSE(stream(std::nullopt).primary_key.has_value());
  auto pk = stream(Paths{{"id"}, {"meta", "region"}}).primary_key;
  ASSERT_TRUE(pk);
  EXPECT_EQ(pk->fields().to_text(), "[id, meta.region]");
  Paths many;
  for (int i = 0; i < 16; ++i) many.push_back({"f" + std::to_string(i)});
  EXPECT_EQ(stream(many).primary_key->fields().len(), 16u);
  try {
    (void)stream(Paths{});
    ADD_FAILURE();
  } catch (const errors::Error& e) {
    EXPECT_EQ(errors::short_msg(e), "EmptyPrimaryKey");
    EXPECT_EQ(errors::msg(e), "Primary keys cannot be empty");
  }
  // Every other refusal is the connector's: "InvalidPrimaryKey" with the key as it was sent.
  const std::pair<Paths, std::string> refusals[] = {
      {{{}}, "[[]]"},
      {{{"_id"}}, R"([["_id"]])"},
      {{{"a"}, {"a"}}, R"([["a"], ["a"]])"},
      {{{"a b"}, {"c", "d\"e"}}, R"([["a b"], ["c", "d\"e"]])"},
  };
  for (const auto& [key, listed] : refusals) {
    SCOPED_TRACE(listed);
    try {
      (void)stream(key);
      ADD_FAILURE();
    } catch (const errors::Error& e) {
      EXPECT_EQ(errors::short_msg(e), "InvalidPrimaryKey");
      EXPECT_EQ(errors::msg(e),
                "Invalid primary key: Identifiers must start with a letter and can only contain "
                "letters, digits, and underscores. " + listed + ".");
    }
  }
}

}  // namespace airbyte_records_test
}  // namespace
}  // namespace quorva::application::airbyte_import

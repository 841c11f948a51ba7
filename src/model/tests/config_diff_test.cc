// What a push changed: the stored object of the whole diff in both directions (null and missing
// parts, extra fields, missing lists, schemas), the index names, and the JSON forms of the parts.
#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "errors/error_chain.h"
#include "model/config/config_diff.h"
#include "model/tests/state_test_util.h"
#include "value/value_json.h"

namespace quorva::model::testing {
namespace {
namespace config_diff_test {

using config::ConfigDiff;
using config::ConfigIndexDiff;
using config::CronDiff;
using config::SerializedConfigDiff;
using config::UdfServerVersionDiff;
using V = value::QuorvaValue;

V strings(std::vector<std::string> texts) {
  std::vector<V> out;
  for (auto& t : texts) out.push_back(str(std::move(t)));
  return V::array(std::move(out));
}

V pair_part(const char* first, const char* second) {
  return V(obj({{first, strings({})}, {second, strings({})}}));
}

// The stored object of an empty push, with `changes` applied.
value::QuorvaObject stored(std::vector<std::pair<std::string, V>> changes = {}) {
  std::vector<std::pair<std::string, V>> fields = {{"auth", pair_part("added", "removed")},
                                                   {"modules", pair_part("added", "removed")}};
  for (auto& [k, v] : changes) {
    std::erase_if(fields, [&](const auto& f) { return f.first == k; });
    fields.emplace_back(k, std::move(v));
  }
  return obj(std::move(fields));
}

std::string json_of(const value::QuorvaObject& o) { return value::json_serialize(o); }

TEST(ConfigDiffTest, AnEmptyPushIsStoredWithEmptyListsAndNullParts) {
  EXPECT_EQ(json_of(config::config_diff_to_object(ConfigDiff{})),
            R"({"auth":{"added":[],"removed":[]},"crons":null,"indexes":null,)"
            R"("modules":{"added":[],"removed":[]},"schema":null,"server_version":null})");
}

TEST(ConfigDiffTest, ReadingTheStoredObject) {
  const std::string kEmptyRewritten =
      R"({"auth":{"added":[],"removed":[]},"crons":{"added":[],"deleted":[],"updated":[]},)"
      R"("indexes":{"added":[],"dropped":[]},"modules":{"added":[],"removed":[]},"schema":null,)"
      R"("server_version":null})";
  struct Case {
    const char* name;
    value::QuorvaObject object;
    std::string rewritten;  // the diff read back and stored again; empty when reading fails
    std::string error;
  };
  auto without = [](const char* field) {
    value::FieldMap m;
    const value::QuorvaObject all = stored();
    for (const auto& [k, v] : all.fields()) {
      if (!(k == value::FieldName::from_str(field))) m.emplace(k, v);
    }
    return value::QuorvaObject::try_from(std::move(m));
  };
  const std::vector<Case> cases = {
      // Absent crons and indexes come back as empty diffs, written as objects.
      {"parts missing", stored(), kEmptyRewritten, ""},
      {"parts null",
       stored({{"crons", V::null()}, {"indexes", V::null()}, {"schema", V::null()},
               {"server_version", V::null()}}),
       kEmptyRewritten, ""},
      {"extra field", stored({{"extra", V::int64(1)}}), kEmptyRewritten, ""},
      {"every part",
       stored({{"auth", V(obj({{"added", strings({"{\"applicationID\":\"a\"}"})},
                               {"removed", strings({})},
                               {"note", V::int64(3)}}))},
               {"modules", V(obj({{"added", strings({"a.js"})}, {"removed", strings({"b.js"})}}))},
               {"crons", V(obj({{"added", strings({"daily"})},
                                {"updated", strings({"hourly"})},
                                {"deleted", strings({"weekly"})}}))},
               {"indexes", V(obj({{"added", strings({"messages.by_channel"})},
                                  {"dropped", strings({})}}))},
               {"server_version", V(obj({{"previous_version", str("Unspecified version")},
                                         {"next_version", str("1.2.3")}}))}}),
       R"({"auth":{"added":["{\"applicationID\":\"a\"}"],"removed":[]},)"
       R"("crons":{"added":["daily"],"deleted":["weekly"],"updated":["hourly"]},)"
       R"("indexes":{"added":["messages.by_channel"],"dropped":[]},)"
       R"("modules":{"added":["a.js"],"removed":["b.js"]},"schema":null,)"
       R"("server_version":{"next_version":"1.2.3","previous_version":"Unspecified version"}})",
       ""},
      {"no auth", without("auth"), "", "missing field `auth`"},
      {"no modules", without("modules"), "", "missing field `modules`"},
      {"neither", obj({}), "", "missing field `auth`"},
      {"a part without a list",
       stored({{"crons", V(obj({{"added", strings({})}, {"deleted", strings({})}}))}}), "",
       "missing field `updated`"},
      {"a list of numbers", stored({{"modules", V(obj({{"added", V::array({V::int64(1)})},
                                                       {"removed", strings({})}}))}}),
       "", "Invalid type"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      ConfigDiff diff = config::config_diff_from_value(V(c.object));
      EXPECT_TRUE(c.error.empty()) << "read without the expected error " << c.error;
      EXPECT_TRUE(diff.crons.has_value());
      EXPECT_TRUE(diff.indexes.has_value());
      EXPECT_EQ(json_of(config::config_diff_to_object(std::move(diff))), c.rewritten);
    } catch (const errors::Error& e) {
      EXPECT_FALSE(c.error.empty()) << e.chain();
      EXPECT_NE(e.chain().find(c.error), std::string::npos) << c.error << " in " << e.chain();
    }
  }
  // Not an object at all.
  EXPECT_THROW(config::config_diff_from_value(str("diff")), errors::Error);
}

TEST(ConfigDiffTest, SchemasAreStoredAsTheirJsonTexts) {
  auto schema = common::schemas::DatabaseSchema::json_deserialize(
      R"({"tables":[{"tableName":"messages","indexes":[],"searchIndexes":[],"vectorIndexes":[],)"
      R"("documentType":{"type":"any"}}],"schemaValidation":true})");
  ConfigDiff diff;
  diff.schema = database::bootstrap_model::SchemaDiff{std::nullopt, schema};
  value::QuorvaObject o = config::config_diff_to_object(diff);
  const V* stored_schema = o.get("schema");
  ASSERT_NE(stored_schema, nullptr);
  ASSERT_NE(stored_schema->as_object(), nullptr);
  EXPECT_EQ(stored_schema->as_object()->get("previous_schema")->kind(), value::Kind::Null);
  EXPECT_EQ(stored_schema->as_object()->get("next_schema")->as_string()->as_str(),
            schema.json_serialize());
  ConfigDiff back = config::config_diff_from_value(V(o));
  ASSERT_TRUE(back.schema.has_value());
  EXPECT_EQ(*back.schema, *diff.schema);

  // A stored schema text that is not a schema fails the reading.
  value::QuorvaObject broken = stored(
      {{"schema", V(obj({{"previous_schema", V::null()}, {"next_schema", str("{\"tables\":7}")}}))}});
  EXPECT_THROW(config::config_diff_from_value(V(broken)), errors::Error);
}

TEST(ConfigDiffTest, IndexNamesAreTableDotDescriptor) {
  using common::bootstrap_model::DeveloperIndexMetadata;
  auto index = [](const char* table, const char* descriptor) {
    return DeveloperIndexMetadata{
        common::types::GenericIndexName<value::TableName>::create(value::TableName::from_str(table),
                                                                  std::string(descriptor)),
        {}};
  };
  database::bootstrap_model::IndexDiff diff;
  diff.added = {index("messages", "by_channel"), index("users", "by_name")};
  diff.identical.emplace_back(doc_of(obj({})).id(), common::document::CreationTime::try_from(1000.0),
                              index("kept", "by_x"));
  diff.dropped.emplace_back(doc_of(obj({})).id(), common::document::CreationTime::try_from(1000.0),
                            index("old", "by_y"));
  ConfigIndexDiff out = ConfigIndexDiff::from_index_diff(std::move(diff));
  EXPECT_EQ(out.added, (std::vector<std::string>{"messages.by_channel", "users.by_name"}));
  EXPECT_EQ(out.dropped, (std::vector<std::string>{"old.by_y"}));
}

TEST(ConfigDiffTest, JsonFormsOfTheParts) {
  EXPECT_EQ(CronDiff::make({"b", "a"}, {"u"}, {}).to_json(),
            R"({"added":["b","a"],"updated":["u"],"deleted":[]})");
  EXPECT_EQ(UdfServerVersionDiff::to_json(std::nullopt), "null");
  EXPECT_EQ(UdfServerVersionDiff::to_json(UdfServerVersionDiff{"1.0.0", "1.1.0"}),
            R"({"previous_version":"1.0.0","next_version":"1.1.0"})");
  config::ModuleDiff modules{{"a.js"}, {"lib/b.js"}};
  EXPECT_EQ(modules.to_json(), R"({"added":["a.js"],"removed":["lib/b.js"]})");
}

}  // namespace config_diff_test
}  // namespace
}  // namespace quorva::model::testing

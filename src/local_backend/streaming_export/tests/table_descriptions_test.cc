// The connector endpoints that describe tables, over real HTTP on loopback (SQLite and Postgres):
// GET /api/get_table_column_names and GET /api/json_schemas, from the inferred table shapes.
#include "local_backend/streaming_export/tests/streaming_export_fixture.h"

namespace quorva::local_backend {
namespace {
namespace table_descriptions_test {

using model::testing::Driver;

using TableDescriptionsTest = StreamingExportTest;

// The little-endian base64 form of a 64-bit integer in internal JSON.
std::string int64_json(int64_t n) {
  std::string bytes(8, '\0');
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>((static_cast<uint64_t>(n) >> (8 * i)) & 0xff);
  return R"({"$integer":")" + b64(bytes) + R"("})";
}

std::vector<std::string> keys_of(const json::Value& object) {
  std::vector<std::string> out;
  for (const json::Member& m : object.as_object()) out.push_back(m.key);
  return out;
}

TEST_P(TableDescriptionsTest, EmptyDeployment) {
  const Answer columns = admin("GET", "/api/get_table_column_names");
  EXPECT_EQ(columns.status, 200) << columns.body;
  EXPECT_EQ(columns.body, R"({"byComponent":{}})");
  const Answer schemas = admin("GET", "/api/json_schemas");
  EXPECT_EQ(schemas.status, 200) << schemas.body;
  EXPECT_EQ(schemas.body, "{}");
  EXPECT_EQ(admin("GET", "/api/json_schemas?byComponent=true").body, R"({"":{}})");
  // Neither endpoint answers without a credential, nor on another method.
  EXPECT_EQ(call("GET", "/api/get_table_column_names", {}, {}).code(), "BadDeployKey");
  EXPECT_EQ(call("GET", "/api/json_schemas", {}, {}).code(), "BadDeployKey");
  EXPECT_EQ(admin("POST", "/api/get_table_column_names", "{}").status, 405);
}

TEST_P(TableDescriptionsTest, ColumnNamesFollowEachTablesShape) {
  insert("People", {R"({"Zed":1,"a":"x"})", R"({"a":"y","Zed":2})"});
  insert("mixed", {R"({"a":1})", R"({"b":"s"})"});
  remove(insert("emptied", {R"({"gone":true})"})[0]);
  const Answer a = admin("GET", "/api/get_table_column_names");
  ASSERT_EQ(a.status, 200) << a.body;
  const json::Value* root = a.json.find("byComponent")->find("");
  ASSERT_NE(root, nullptr) << a.body;
  std::map<std::string, std::vector<std::string>> columns;
  for (const json::Value& t : root->as_array()) {
    EXPECT_EQ(keys_of(t), (std::vector<std::string>{"name", "columns"}));
    std::vector<std::string> names;
    for (const json::Value& c : t.find("columns")->as_array()) names.push_back(c.as_string());
    columns.emplace(t.find("name")->as_string(), std::move(names));
  }
  const std::map<std::string, std::vector<std::string>> expected = {
      // Upper-case names sort before the system fields.
      {"People", {"Zed", "_creationTime", "_id", "a"}},
      // Different documents merge into one object with optional fields.
      {"mixed", {"_creationTime", "_id", "a", "b"}},
      {"emptied", {"_creationTime", "_id"}},
  };
  EXPECT_EQ(columns, expected);
}

TEST_P(TableDescriptionsTest, SchemasDescribeDocumentsInTheRequestedFormat) {
  const std::string tag = insert("tags", {R"({"t":"x"})"})[0];
  insert("notes", {R"({"a":"x","b":)" + int64_json(5) + R"(,"tag":")" + tag + R"("})",
                   R"({"a":"y","b":)" + int64_json(-1) + "}"});
  remove(insert("emptied", {R"({"gone":true})"})[0]);

  struct Case {
    std::string query;
    std::string b;  // the schema of notes.b
  };
  const std::vector<Case> cases = {
      {"", R"({"$description":"int64 represented as base10 string","type":"string"})"},
      {"?format=export_json", R"({"$description":"int64","type":"number"})"},
      {"?format=quorva_json", R"({"$description":"int64","type":"object","properties":)"
                              R"({"$integer":{"$description":"int64 -> little-endian -> base64","type":"string"}})"
                              "}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    const Answer a = admin("GET", "/api/json_schemas" + c.query);
    ASSERT_EQ(a.status, 200) << a.body;
    const json::Value* notes = a.json.find("notes");
    ASSERT_NE(notes, nullptr) << a.body;
    EXPECT_EQ(keys_of(*notes).back(), "$schema");
    EXPECT_EQ(notes->find("$schema")->as_string(), "http://json-schema.org/draft-07/schema#");
    const json::Value* properties = notes->find("properties");
    EXPECT_EQ(json::to_string(*properties->find("b")), c.b);
    EXPECT_EQ(json::to_string(*properties->find("tag")), R"j({"$description":"Id(tags)","type":"string"})j");
    // "tag" is in one document only.
    EXPECT_EQ(json::to_string(*notes->find("required")), R"(["_creationTime","_id","a","b"])");
  }

  // The empty table gets its system fields; the delta fields come after a table's own.
  const Answer delta = admin("GET", "/api/json_schemas?deltaSchema=true");
  ASSERT_EQ(delta.status, 200) << delta.body;
  EXPECT_EQ(keys_of(*delta.json.find("notes")->find("properties")),
            (std::vector<std::string>{"_creationTime", "_id", "a", "b", "tag", "_table", "_component",
                                      "_ts", "_deleted"}));
  EXPECT_EQ(json::to_string(*delta.json.find("notes")->find("required")),
            R"(["_creationTime","_id","a","b"])");
  EXPECT_EQ(keys_of(*delta.json.find("emptied")->find("properties")),
            (std::vector<std::string>{"_creationTime", "_id", "_table", "_component", "_ts", "_deleted"}));
  const Answer plain = admin("GET", "/api/json_schemas");
  EXPECT_EQ(json::to_string(*plain.json.find("emptied")),
            R"j({"type":"object","properties":{"_creationTime":{"type":"number"},)j"
            R"j("_id":{"$description":"Id(emptied)","type":"string"}},"additionalProperties":false,)j"
            R"j("required":["_creationTime","_id"],"$schema":"http://json-schema.org/draft-07/schema#"})j");
  // Grouped by component, the root holds the same schemas.
  const Answer grouped = admin("GET", "/api/json_schemas?byComponent=true&ignored=1");
  ASSERT_EQ(grouped.status, 200) << grouped.body;
  EXPECT_EQ(keys_of(grouped.json), std::vector<std::string>{""});
  EXPECT_EQ(json::to_string(*grouped.json.find("")), plain.body);

  struct Refusal {
    std::string query, code, message;
  };
  const std::vector<Refusal> refusals = {
      {"?format=JSON", "BadFormat", "format param must be one of [`json`]. Got JSON"},
      {"?deltaSchema=yes", "BadQueryArgs", ""},
      {"?format=json&format=json", "BadQueryArgs", ""},
      {"?byComponent=true&byComponent=false", "BadQueryArgs", ""},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.query);
    const Answer a = admin("GET", "/api/json_schemas" + r.query);
    EXPECT_EQ(a.status, 400) << a.body;
    EXPECT_EQ(a.code(), r.code) << a.body;
    if (!r.message.empty()) {
      EXPECT_EQ(a.message(), r.message);
    }
  }
  // The query string is read before the credentials.
  EXPECT_EQ(call("GET", "/api/json_schemas?deltaSchema=1", {}, {}).code(), "BadQueryArgs");
  EXPECT_NE(admin("GET", "/api/json_schemas?byComponent=true&byComponent=true").message().find(
                "duplicate field `byComponent`"),
            std::string::npos);
}

TEST_P(TableDescriptionsTest, ExportedDocumentsConformToTheirSchemas) {
  // The deltas are read from a snapshot taken before the first write: a cursor of 0 falls out of
  // the retention window as soon as retention has moved on (a slow run on Postgres).
  const Answer start = admin("GET", "/api/list_snapshot");
  ASSERT_EQ(start.status, 200) << start.body;
  const int64_t before_writes = *start.json.find("snapshot")->as_number().as_i64();
  const std::string tag = insert("tags", {R"({"t":"x"})"})[0];
  const std::string doc =
      R"({"s":"x","i":)" + int64_json(-7) + R"(,"f":1.5,"b":true,"z":null,"raw":{"$bytes":"AQID"},)"
      R"("list":[1,2],"obj":{"k":"v","deep":{"n":1}},"tag":")" + tag + R"("})";
  insert("notes", {doc, R"({"s":"y","i":)" + int64_json(3) + R"(,"f":2,"b":false,"z":null,"raw":{"$bytes":""},)"
                        R"("list":[],"obj":{"k":"w","deep":{"n":2}},"extra":"only here"})"});
  remove(insert("notes", {doc})[0]);
  for (const std::string format : {"json", "quorva_json", "export_json"}) {
    SCOPED_TRACE(format);
    const Answer plain = admin("GET", "/api/json_schemas?format=" + format);
    const Answer delta = admin("GET", "/api/json_schemas?deltaSchema=true&format=" + format);
    ASSERT_EQ(plain.status, 200) << plain.body;
    ASSERT_EQ(delta.status, 200) << delta.body;
    const json::Value none = json::parse("{}");
    // The listing's documents, without its three envelope fields against the plain schema.
    size_t listed = 0;
    std::string body = R"({"format":")" + format + R"("})";
    for (int i = 0; i < 50; ++i) {
      const Answer page = admin("POST", "/api/list_snapshot", body);
      ASSERT_EQ(page.status, 200) << page.body;
      for (const json::Value& d : page.json.find("values")->as_array()) {
        const std::string table = d.find("_table")->as_string();
        json::Object fields;
        for (const json::Member& m : d.as_object()) {
          if (m.key != "_table" && m.key != "_component" && m.key != "_ts") fields.push_back(m.key, m.value);
        }
        conforms(none, *plain.json.find(table), json::Value(fields), table);
        conforms(none, *delta.json.find(table), d, table);
        ++listed;
      }
      if (!page.json.find("hasMore")->as_bool()) break;
      body = R"({"format":")" + format + R"(","snapshot":)" + json::to_string(*page.json.find("snapshot")) +
             R"(,"cursor":)" + json::to_string(*page.json.find("cursor")) + "}";
    }
    EXPECT_EQ(listed, 3u);
    // Every delta, deletions included, against the delta schema.
    size_t deltas = 0;
    int64_t at = before_writes;
    for (int i = 0; i < 50; ++i) {
      const Answer page = admin("GET", "/api/document_deltas?format=" + format + "&cursor=" + std::to_string(at));
      ASSERT_EQ(page.status, 200) << page.body;
      for (const json::Value& d : page.json.find("values")->as_array()) {
        const std::string table = d.find("_table")->as_string();
        if (d.find("_deleted")->as_bool()) continue;  // a deletion carries only its id
        conforms(none, *delta.json.find(table), d, table);
        ++deltas;
      }
      at = *page.json.find("cursor")->as_number().as_i64();
      if (!page.json.find("hasMore")->as_bool()) break;
    }
    EXPECT_EQ(deltas, 4u);
  }
}

INSTANTIATE_TEST_SUITE_P(Drivers, TableDescriptionsTest,
                         ::testing::Values(Driver::Sqlite, Driver::Postgres),
                         model::testing::driver_test_name);

}  // namespace table_descriptions_test
}  // namespace
}  // namespace quorva::local_backend

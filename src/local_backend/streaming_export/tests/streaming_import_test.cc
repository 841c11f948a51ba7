// The connector import endpoints over real HTTP on loopback (SQLite and Postgres), with
// TRANSACTION_MAX_NUM_USER_WRITES=5 so that a page of records spans several transactions: the
// request frame, the primary-key indexes and their readiness, and keyed and unkeyed record
// imports with converted names.
#include <curl/curl.h>

#include <chrono>
#include <thread>

#include "local_backend/streaming_export/tests/streaming_export_fixture.h"

namespace quorva::local_backend {
namespace {
namespace streaming_import_test {

using model::testing::Driver;

class StreamingImportTest : public StreamingExportTest {
 protected:
  Answer put(const std::string& path, const std::string& body) { return admin("PUT", path, body); }
  // A GET that carries a JSON body, as connectors send it.
  Answer get_with_body(const std::string& path, const std::string& body,
                       const std::string& content_type = "application/json") {
    CURL* curl = curl_easy_init();
    std::string out;
    curl_slist* headers = nullptr;
    headers = curl_slist_append(headers, ("Content-Type: " + content_type).c_str());
    headers = curl_slist_append(headers, ("Authorization: Quorva " + admin_key_).c_str());
    const std::string url = server_->url(path);
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, "GET");
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, +[](char* p, size_t size, size_t n, void* to) {
      static_cast<std::string*>(to)->append(p, size * n);
      return size * n;
    });
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &out);
    Answer a;
    EXPECT_EQ(curl_easy_perform(curl), CURLE_OK);
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &a.status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    a.body = out;
    try {
      a.json = json::parse(out);
    } catch (const errors::Error&) {
    }
    return a;
  }
  Answer ready(const std::string& tables) {
    return get_with_body("/api/streaming_import/primary_key_indexes_ready", R"({"tables":)" + tables + "}");
  }
  // The documents of one table, by their "id" field (or "n" for unkeyed rows) as text.
  std::multiset<std::string> table(const std::string& name, std::string_view key = "id") {
    std::multiset<std::string> out;
    for (const json::Value& d : list_all(R"("tableName":")" + name + "\"").all()) {
      EXPECT_EQ(d.find("_table")->as_string(), name);
      std::string row = field(d, key);
      if (const json::Value* v = d.find("name")) row += ":" + v->as_string();
      for (const json::Member& m : d.as_object()) {
        EXPECT_NE(m.key.rfind("source_ab_cdc", 0), 0u) << "a change-data-capture field was stored";
      }
      out.insert(row);
    }
    return out;
  }
  Answer import(const std::string& body) {
    return admin("POST", "/api/streaming_import/import_airbyte_records", body);
  }
};

TEST_P(StreamingImportTest, RequestFrameAndRefusals) {
  // Every parsed replace request is refused, even without credentials; an unparsed one is not
  // reached.
  const Answer replace = call("POST", "/api/streaming_import/replace_tables", R"({"tableNames":{}})", {});
  EXPECT_EQ(replace.status, 400);
  EXPECT_EQ(replace.code(), "OverwriteNotSupported");
  EXPECT_EQ(replace.message(), "Overwrite sync mode is not supported. Please use a different sync mode.");
  EXPECT_EQ(admin("POST", "/api/streaming_import/replace_tables", "{}").code(), "BadJsonBody");

  EXPECT_EQ(admin("GET", "/api/streaming_import/get_schema").body, "null");
  EXPECT_EQ(ready("[]").body, R"({"indexesReady":true})");
  const Answer missing = ready(R"(["Order Items"])");
  EXPECT_EQ(missing.status, 400) << missing.body;
  EXPECT_EQ(missing.code(), "MissingIndex");
  EXPECT_EQ(missing.message(), "Missing index: source_order_items._by_airbyte_primary_key");
  // A GET that carries a body still needs the JSON content type.
  EXPECT_EQ(get_with_body("/api/streaming_import/primary_key_indexes_ready", R"({"tables":[]})", "text/plain")
                .code(),
            "BadJsonBody");
  const std::string long_name(65, 'a');
  const Answer too_long = ready("[\"" + long_name + "\"]");
  EXPECT_EQ(too_long.status, 400) << too_long.body;
  EXPECT_EQ(too_long.code(), "InvalidIdentifier");
  EXPECT_EQ(too_long.message(), "Failed to create a valid identifier.");

  struct Case {
    std::string method, path, body;
    std::optional<std::string> content_type;
    long status;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"POST", "/api/streaming_import/clear_tables", R"({"tableNames":[]})", {}, 405, ""},
      {"PUT", "/api/streaming_import/add_primary_key_indexes", R"({"indexes":{"nowhere":[["id"]]}})", {}, 400,
       "TableDoesNotExist"},
      {"PUT", "/api/streaming_import/add_primary_key_indexes", R"({"indexes":{"t":[["a-b"]]}})", {}, 400,
       "InvalidPrimaryKey"},
      {"PUT", "/api/streaming_import/add_primary_key_indexes", R"({"indexes":{"t":[["_creationTime"]]}})", {}, 400,
       "IndexFieldsContainCreationTime"},
      {"POST", "/api/streaming_import/import_airbyte_records", R"({"tables":{}})", {}, 400, "BadJsonBody"},
      {"POST", "/api/streaming_import/import_airbyte_records",
       R"({"tables":{"t":{"primaryKey":[],"jsonSchema":{}}},"messages":[]})", {}, 400, "EmptyPrimaryKey"},
      {"POST", "/api/streaming_import/import_airbyte_records",
       R"({"tables":{},"messages":[{"tableName":"t","data":{"a":1}}]})", {}, 400, "MissingStream"},
      {"POST", "/api/streaming_import/import_airbyte_records",
       R"({"tables":{"t":{"jsonSchema":{}}},"messages":[{"tableName":"t","data":[1]}]})", {}, 400,
       "InvalidAirbyteRecord"},
      {"POST", "/api/streaming_import/import_airbyte_records",
       R"({"tables":{"t":{"jsonSchema":{}}},"messages":[{"tableName":"t","data":{"_x":1,"source_x":1,"source_source_x":1,"source_source_source_x":1}}]})",
       {}, 400, "InvalidIdentifier"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + " " + c.body);
    const Answer a = call(c.method, c.path, c.body, "Quorva " + admin_key_, c.content_type.value_or("application/json"));
    EXPECT_EQ(a.status, c.status) << a.body;
    if (!c.code.empty()) {
      EXPECT_EQ(a.code(), c.code) << a.body;
    }
  }
  // Nothing of the refused requests was written.
  EXPECT_TRUE(list_all().all().empty());
  EXPECT_EQ(call("PUT", "/api/streaming_import/clear_tables", R"({"tableNames":[]})", {}).code(), "BadDeployKey");
}

TEST_P(StreamingImportTest, KeyedAndUnkeyedRecords) {
  insert("users", {R"({"id":"seed","name":"s"})"});
  const std::string key = R"({"indexes":{"users":[["id"]]}})";
  ASSERT_EQ(put("/api/streaming_import/add_primary_key_indexes", key).status, 200);
  bool is_ready = false;
  for (int i = 0; i < 600 && !is_ready; ++i) {
    const Answer a = ready(R"(["users","users"])");
    ASSERT_EQ(a.status, 200) << a.body;
    is_ready = a.json.find("indexesReady")->as_bool();
    if (!is_ready) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(is_ready) << "the primary-key index did not finish its backfill";
  // The same key again changes nothing: the index stays ready.
  ASSERT_EQ(put("/api/streaming_import/add_primary_key_indexes", key).status, 200);
  EXPECT_EQ(ready(R"(["users"])").body, R"({"indexesReady":true})");

  const std::string streams =
      R"("tables":{"users":{"primaryKey":[["id"]],"jsonSchema":{}},"Log Lines":{"primaryKey":null,"jsonSchema":{}}})";
  const Answer a = import("{" + streams + R"(,"messages":[
      {"tableName":"users","data":{"id":"a","name":"first"}},
      {"tableName":"users","data":{"id":"b","name":"b"}},
      {"tableName":"users","data":{"id":"a","name":"second"}},
      {"tableName":"users","data":{"id":"b","_ab_cdc_deleted_at":"2026-01-01"}},
      {"tableName":"users","data":{"id":"seed","_ab_cdc_deleted_at":null,"name":"kept"}},
      {"tableName":"users","data":{"id":"ghost","_ab_cdc_deleted_at":"2026-01-01"}},
      {"tableName":"Log Lines","data":{"n":1,"_ab_cdc_deleted_at":"x"}},
      {"tableName":"Log Lines","data":{"n":1}}]})");
  ASSERT_EQ(a.status, 200) << a.body;
  // Replaced by key, deleted by key, a deletion of an unknown key inserted, unkeyed rows appended.
  EXPECT_EQ(table("users"), (std::multiset<std::string>{"\"a\":second", "\"seed\":kept", "\"ghost\""}));
  // JSON numbers are stored as floats.
  EXPECT_EQ(table("source_log_lines", "n"), (std::multiset<std::string>{"1.0", "1.0"}));

  // Converted field names: a clash with a received key is prefixed again.
  ASSERT_EQ(import("{" + streams + R"(,"messages":[{"tableName":"Log Lines","data":{"n":2,"_x":1,"source_x":2,"nested":{"_y":3}}}]})").status, 200);
  bool seen = false;
  for (const json::Value& d : list_all(R"("tableName":"source_log_lines")").all()) {
    if (field(d, "n") != "2.0") continue;
    seen = true;
    EXPECT_EQ(field(d, "source_source_x"), "1.0");
    EXPECT_EQ(field(d, "source_x"), "2.0");
    EXPECT_EQ(field(d, "nested"), R"({"source_y":3.0})");
  }
  EXPECT_TRUE(seen);

  // A key field missing from a record ends the request.
  const Answer no_key = import("{" + streams + R"(,"messages":[{"tableName":"users","data":{"name":"x"}}]})");
  EXPECT_EQ(no_key.code(), "MissingPrimaryKeyValue") << no_key.body;
  EXPECT_EQ(no_key.message(), "Missing value for primary key field: id.");
}

TEST_P(StreamingImportTest, PageLargerThanATransactionIsCommittedInPages) {
  std::string messages;
  for (int i = 0; i < 12; ++i) {
    if (i > 0) messages += ",";
    messages += R"({"tableName":"rows","data":{"n":)" + std::to_string(i) + "}}";
  }
  const Answer a = import(R"({"tables":{"rows":{"jsonSchema":{}}},"messages":[)" + messages + "]}");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(table("rows", "n").size(), 12u);

  // A failure while writing keeps the pages committed before it: records 0 to 4 fill the first
  // transaction, 5 to 7 the second, which record 8 (no key value) ends.
  std::string failing;
  for (int i = 0; i < 10; ++i) {
    if (i > 0) failing += ",";
    failing += i == 8 ? R"({"tableName":"keyed","data":{"name":"no id"}})"
                      : R"({"tableName":"more","data":{"n":)" + std::to_string(i) + "}}";
  }
  const Answer bad = import(
      R"({"tables":{"more":{"jsonSchema":{}},"keyed":{"primaryKey":[["id"]],"jsonSchema":{}}},"messages":[)" +
      failing + "]}");
  EXPECT_EQ(bad.code(), "MissingPrimaryKeyValue") << bad.body;
  EXPECT_EQ(table("more", "n"), (std::multiset<std::string>{"0.0", "1.0", "2.0", "3.0", "4.0"}));
}

INSTANTIATE_TEST_SUITE_P(Drivers, StreamingImportTest, ::testing::Values(Driver::Sqlite, Driver::Postgres),
                         model::testing::driver_test_name);

}  // namespace streaming_import_test
}  // namespace
}  // namespace quorva::local_backend

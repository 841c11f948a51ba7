// The Fivetran destination endpoints over real HTTP on loopback (SQLite and Postgres), with
// TRANSACTION_MAX_NUM_USER_WRITES=5 so that batches and truncations span several transactions:
// create table and its wait for the primary-key index, the request bodies, the batch operations
// and hard and soft truncation around the cut-off.
#include <chrono>
#include <thread>

#include "local_backend/streaming_export/tests/streaming_export_fixture.h"

namespace quorva::local_backend {
namespace {
namespace fivetran_test {

using model::testing::Driver;

constexpr std::string_view kCreate = "/api/streaming_import/fivetran_create_table";
constexpr std::string_view kBatch = "/api/streaming_import/apply_fivetran_operations";
constexpr std::string_view kTruncate = "/api/streaming_import/fivetran_truncate_table";

class FivetranTest : public StreamingExportTest {
 protected:
  // Inserts in commits of at most five documents (the transaction write limit here).
  void fill(const std::string& table, const std::vector<std::string>& docs) {
    for (size_t i = 0; i < docs.size(); i += 5) {
      insert(table, std::vector<std::string>(docs.begin() + i,
                                             docs.begin() + std::min(docs.size(), i + 5)));
    }
  }
  Answer post(std::string_view path, const std::string& body) {
    return admin("POST", std::string(path), body);
  }
  // `indexes`: JSON members descriptor -> fields list, e.g. R"("_fivetran_by_primary_key":["id"])".
  Answer create_table(const std::string& table,
                      const std::vector<std::pair<std::string, std::string>>& indexes) {
    std::string list;
    for (const auto& [descriptor, fields] : indexes) {
      if (!list.empty()) list += ",";
      list += R"({"indexDescriptor":")" + descriptor + R"(","fields":)" + fields + "}";
    }
    return post(kCreate,
                R"({"tableDefinition":{"tableName":")" + table + R"(","indexes":[)" + list + "]}}");
  }
  // A table with a primary key on "id" and the synchronization index `synced_fields`.
  void synced_table(const std::string& table, const std::string& synced_fields,
                    const std::string& key_fields = R"(["id"])") {
    insert(table, {R"({"id":"seed","fivetran":{"synced":0.0,"deleted":true}})"});
    const Answer a = create_table(
        table, {{"_fivetran_by_primary_key", key_fields}, {"_fivetran_by_synced", synced_fields}});
    ASSERT_EQ(a.status, 200) << a.body;
  }
  // A truncation, sent again while the synchronization index is still backfilling (such a
  // refusal writes nothing).
  Answer truncate(const std::string& body) {
    for (int i = 0; i < 600; ++i) {
      const Answer a = post(kTruncate, body);
      if (a.code() != "IndexBackfillingError") return a;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ADD_FAILURE() << "the synchronization index did not finish its backfill";
    return {};
  }
  // The documents of a table by their "id" field.
  std::map<std::string, json::Value> rows(const std::string& table) {
    std::map<std::string, json::Value> out;
    for (const json::Value& d : list_all(R"("tableName":")" + table + "\"").all()) {
      const json::Value* id = d.find("id");
      out.emplace(id && id->is_string() ? id->as_string() : field(d, "_id"), d);
    }
    return out;
  }
  std::string fivetran(const std::map<std::string, json::Value>& table, const std::string& id) {
    const auto it = table.find(id);
    return it == table.end() ? "<no row>" : field(it->second, "fivetran");
  }
  int64_t snapshot() {
    const Answer listed = admin("GET", "/api/list_snapshot");
    EXPECT_EQ(listed.status, 200) << listed.body;
    return *listed.json.find("snapshot")->as_number().as_i64();
  }
  // Every change of `table` after `cursor`: document id -> number of revisions.
  std::map<std::string, int> changes(const std::string& table, int64_t cursor) {
    std::map<std::string, int> out;
    for (int i = 0; i < 200; ++i) {
      const Answer page = admin(
          "GET", "/api/document_deltas?tableName=" + table + "&cursor=" + std::to_string(cursor));
      EXPECT_EQ(page.status, 200) << page.body;
      if (page.status != 200) return out;
      for (const json::Value& v : page.json.find("values")->as_array())
        ++out[v.find("_id")->as_string()];
      cursor = *page.json.find("cursor")->as_number().as_i64();
      if (!page.json.find("hasMore")->as_bool()) return out;
    }
    ADD_FAILURE() << "the deltas did not end";
    return out;
  }
  static std::string upsert(const std::string& table, const std::string& row) {
    return R"({"table":")" + table + R"(","operation":"Upsert","row":)" + row + "}";
  }
};

TEST_P(FivetranTest, CreateTableWaitsForThePrimaryKeyIndex) {
  // Create table never creates the table.
  const Answer absent = create_table("absent", {{"_fivetran_by_primary_key", R"(["id"])"}});
  EXPECT_EQ(absent.status, 400) << absent.body;
  EXPECT_EQ(absent.code(), "TableDoesNotExist");
  EXPECT_TRUE(list_all().all().empty());

  std::vector<std::string> seed;
  for (int i = 0; i < 40; ++i)
    seed.push_back(R"({"id":"s)" + std::to_string(i) + R"(","fivetran":{"synced":1.0}})");
  fill("items", seed);
  // Without the primary-key index the other indexes are added, then the wait refuses.
  const Answer no_key = create_table("items", {{"_fivetran_by_synced", R"(["fivetran.synced"])"}});
  EXPECT_EQ(no_key.status, 400) << no_key.body;
  EXPECT_EQ(no_key.code(), "MissingIndex");
  EXPECT_EQ(no_key.message(), "Missing index: items._fivetran_by_primary_key");
  const Answer creation_time =
      create_table("items", {{"_fivetran_by_primary_key", R"(["id","_creationTime"])"}});
  EXPECT_EQ(creation_time.status, 400) << creation_time.body;

  // Answered once the primary-key index serves: a batch right after it reads the index.
  const Answer created =
      post(kCreate, R"({"unknown":1,"tableDefinition":{"tableName":"items","indexes":[
      {"indexDescriptor":"_fivetran_by_primary_key","fields":["id"]},
      {"indexDescriptor":"_fivetran_by_synced","fields":["fivetran.synced"]}],
      "searchIndexes":[{"indexDescriptor":"text","searchField":"body","filterFields":[]}]}})");
  ASSERT_EQ(created.status, 200) << created.body;
  EXPECT_EQ(created.body, "");
  const Answer update =
      post(kBatch, R"([{"table":"items","operation":"Update","row":{"id":"s7","n":1.0}}])");
  EXPECT_EQ(update.status, 200) << update.body;
  EXPECT_EQ(field(rows("items").at("s7"), "n"), "1.0");
  // The same definition again changes nothing and answers at once.
  EXPECT_EQ(create_table("items", {{"_fivetran_by_primary_key", R"(["id"])"},
                                   {"_fivetran_by_synced", R"(["fivetran.synced"])"}})
                .status,
            200);
}

TEST_P(FivetranTest, RequestBodiesAndRefusals) {
  synced_table("items", R"(["fivetran.synced"])");
  const std::string long_name(65, 'a');
  struct Case {
    std::string_view path;
    std::string body;
    long status;
    std::string code;
    std::string message;  // a part of the message; empty: not checked
  };
  const std::vector<Case> cases = {
      {kCreate, "{}", 400, "BadJsonBody", "missing field `tableDefinition`"},
      {kCreate, "[]", 400, "BadJsonBody",
       "invalid length 0, expected struct CreateTableArgs with 1 element"},
      {kBatch, "{}", 400, "BadJsonBody", "expected a sequence"},
      {kBatch, R"([["items","Upsert"]])", 400, "BadJsonBody",
       "invalid length 2, expected struct BatchWriteRow with 3 elements"},
      {kBatch, R"([{"table":"items","operation":"upsert","row":{"id":"x"}}])", 400, "BadJsonBody",
       "unknown variant `upsert`, expected one of `Upsert`, `Update`, `HardDelete`"},
      {kBatch, R"([{"table":"items","operation":7,"row":{"id":"x"}}])", 400, "BadJsonBody",
       "expected variant identifier"},
      {kBatch,
       R"([{"table":"items","operation":"Upsert","row":{"id":"x"}},{"table":"items","operation":"Upsert","row":[1]}])",
       400, "BadJsonBody", "[1].row"},
      {kBatch,
       R"([{"table":"items","operation":"Upsert","row":{"id":"x"}},["items","Upsert","text"]])",
       400, "BadJsonBody", ""},
      {kBatch, R"([{"table":"items","operation":"Upsert","row":{"id":"x","$bad":1}}])", 400,
       "BadJsonBody", ""},
      {kBatch, R"([{"table":"items","operation":"Upsert"}])", 400, "BadJsonBody",
       "missing field `row`"},
      {kTruncate, R"({"tableName":"items"})", 400, "BadJsonBody", "missing field `deleteType`"},
      {kTruncate,
       R"({"tableName":"items","deleteType":"SoftDelete","deleteBefore":"2026-13-01T00:00:00Z"})",
       400, "BadJsonBody", "deleteBefore"},
      {kTruncate, R"({"tableName":"items","deleteType":"SoftDelete","deleteBefore":"2026-01-01"})",
       400, "BadJsonBody", ""},
      {kTruncate, R"({"tableName":"items","deleteType":{"softDelete":null}})", 400, "BadJsonBody",
       "unknown variant `softDelete`, expected `SoftDelete` or `HardDelete`"},
      {kTruncate, R"({"tableName":")" + long_name + R"(","deleteType":"SoftDelete"})", 400,
       "InvalidIdentifier", "Failed to create a valid identifier."},
      // No name conversion here; the connector's input is refused, not retried.
      {kBatch, "[" + upsert("bad-name", R"({"id":"x"})") + "]", 400, "InvalidTableName",
       "Invalid table name: \"bad-name\"."},
      {kBatch, "[" + upsert("other", R"({"id":"x"})") + "]", 400, "MissingFivetranPrimaryKeyIndex",
       "The `_fivetran_by_primary_key` index on the `other` table is missing. Please edit your "
       "`schema.ts` file "
       "and add the following index to the `other` table: .index(\"_fivetran_by_primary_key\", [/* "
       "\u2026attributes in the primary key\u2026 */]) (or .index(\"sync_index\", "
       "[\"fivetran.deleted\", /* "
       "\u2026attributes in the primary key\u2026 */])."},
      {kBatch,
       "[" + upsert("items", R"({"id":"x"})") + "," + upsert("items", R"({"name":"no key"})") + "]",
       400, "MissingValueForFivetranPrimaryKeyIndex",
       "Missing value for field id of primary key index items._fivetran_by_primary_key."},
      {kTruncate, R"({"tableName":"other","deleteType":"SoftDelete"})", 400,
       "MissingFivetranSyncedIndex",
       "The Fivetran synchronization index on the `other` table is missing. Something went wrong "
       "with the "
       "Fivetran sync."},
  };
  insert("other", {R"({"id":"o"})"});
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + c.body);
    const Answer a = c.path == kTruncate ? truncate(c.body) : post(c.path, c.body);
    EXPECT_EQ(a.status, c.status) << a.body;
    if (!c.code.empty()) {
      EXPECT_EQ(a.code(), c.code) << a.body;
    }
    EXPECT_NE(a.message().find(c.message), std::string::npos) << a.body;
  }
  // Nothing of the refused requests was written.
  EXPECT_EQ(rows("items").size(), 1u);
  EXPECT_EQ(rows("other").size(), 1u);

  // The credentials are read first, then the body, then the operation; other methods are 405.
  EXPECT_EQ(call("POST", std::string(kBatch), "{", {}).code(), "BadJsonBody");
  EXPECT_EQ(call("POST", std::string(kBatch), "[]", {}).code(), "BadDeployKey");
  EXPECT_EQ(call("POST", std::string(kBatch), "[]", "Quorva " + admin_key_, "text/plain").message(),
            "Expected request with `Content-Type: application/json`");
  EXPECT_EQ(admin("GET", std::string(kTruncate)).status, 405);

  // The other written forms: an enumeration as an object, a row as an array of its fields.
  const Answer forms =
      post(kBatch, R"([["items",{"Upsert":null},{"id":"a","fivetran":{"synced":5.0}}],
      {"row":{"id":"b"},"operation":"Upsert","table":"items","extra":[1]},
      {"table":"items","operation":{"HardDelete":null},"row":{"id":"b"}}])");
  ASSERT_EQ(forms.status, 200) << forms.body;
  EXPECT_EQ(forms.body, "");
  const auto items = rows("items");
  EXPECT_EQ(items.size(), 2u);
  EXPECT_EQ(fivetran(items, "a"), R"({"synced":5.0})");
}

TEST_P(FivetranTest, BatchWrites) {
  synced_table("items", R"(["fivetran.synced"])");
  // Nine writes, committed in pages of five; an empty batch writes nothing.
  ASSERT_EQ(post(kBatch, "[]").status, 200);
  std::string batch = upsert("items", R"({"id":"a","v":1.0,"fivetran":{"synced":10.0}})") + "," +
                      upsert("items", R"({"id":"a","v":2.0,"fivetran":{"synced":20.0}})") +
                      R"(,{"table":"items","operation":"HardDelete","row":{"id":"ghost"}})";
  for (int i = 0; i < 7; ++i) {
    batch += "," + upsert("items",
                          R"({"id":"k)" + std::to_string(i) + R"(","fivetran":{"synced":30.0}})");
  }
  const Answer a = post(kBatch, "[" + batch + "]");
  ASSERT_EQ(a.status, 200) << a.body;
  auto items = rows("items");
  EXPECT_EQ(items.size(), 9u);  // seed, a, k0..k6
  EXPECT_EQ(field(items.at("a"), "v"), "2.0");

  // An update merges the row's metadata over the stored one and keeps the other fields.
  ASSERT_EQ(
      post(kBatch,
           R"([{"table":"items","operation":"Update","row":{"id":"a","fivetran":{"deleted":true}}},
      {"table":"items","operation":"Update","row":{"id":"k0","w":1.0}}])")
          .status,
      200);
  items = rows("items");
  EXPECT_EQ(fivetran(items, "a"), R"({"deleted":true,"synced":20.0})");
  EXPECT_EQ(field(items.at("a"), "v"), "2.0");
  EXPECT_EQ(fivetran(items, "k0"), R"({"synced":30.0})");

  // An update of a row that does not exist ends the batch: the first page (five rows) stays, the
  // rows of the page it fails in are lost.
  std::string failing;
  for (int i = 0; i < 7; ++i)
    failing += upsert("items", R"({"id":"p)" + std::to_string(i) + R"("})") + ",";
  failing += R"({"table":"items","operation":"Update","row":{"id":"ghost"}})";
  const Answer missing = post(kBatch, "[" + failing + "]");
  EXPECT_EQ(missing.status, 404) << missing.body;
  EXPECT_EQ(missing.code(), "FivetranMissingUpdatedRow");
  EXPECT_EQ(
      missing.message(),
      "Fivetran is trying to update a row that doesn\u2019t exist in the Quorva destination.");
  items = rows("items");
  for (int i = 0; i < 7; ++i) EXPECT_EQ(items.count("p" + std::to_string(i)), i < 5 ? 1u : 0u) << i;

  // A primary key that starts with "fivetran.deleted" finds live rows only.
  synced_table("soft", R"(["fivetran.deleted","fivetran.synced"])", R"(["fivetran.deleted","id"])");
  const std::string gone = R"({"id":"k","fivetran":{"deleted":true}})";
  ASSERT_EQ(post(kBatch, "[" + upsert("soft", gone) + "," + upsert("soft", gone) +
                             R"(,{"table":"soft","operation":"HardDelete","row":{"id":"k"}}])")
                .status,
            200);
  size_t ks = 0;
  for (const json::Value& d : list_all(R"("tableName":"soft")").all())
    ks += field(d, "id") == "\"k\"";
  EXPECT_EQ(ks, 2u);
}

TEST_P(FivetranTest, TruncationAroundTheCutOff) {
  synced_table("events", R"(["fivetran.deleted","fivetran.synced"])");
  fill("events",
       {
           R"({"id":"t1000","fivetran":{"synced":1000.0,"deleted":false}})",
           R"({"id":"t1999","fivetran":{"synced":1999.0,"deleted":false}})",
           R"({"id":"t2000","fivetran":{"synced":2000.0,"deleted":false}})",
           R"({"id":"t3000","fivetran":{"synced":3000.0,"deleted":false}})",
           R"({"id":"int","fivetran":{"synced":{"$integer":"AJAjAAAAAAA="},"deleted":false}})",
           R"({"id":"null","fivetran":{"synced":null,"deleted":false}})",
           R"({"id":"string","fivetran":{"synced":"0","deleted":false}})",
           R"({"id":"nodeleted","fivetran":{"synced":1.0}})",
       });
  // 00:00:02.0009 UTC written at +01:00: the cut-off is 2000 ms, so t2000 stays; int64 and null
  // order below every float, a string above; soft-deleted rows and rows without the flag are
  // out of the range.
  const Answer hard = truncate(
      R"({"tableName":"events","deleteType":"HardDelete","deleteBefore":"1970-01-01T01:00:02.0009+01:00"})");
  ASSERT_EQ(hard.status, 200) << hard.body;
  auto events = rows("events");
  std::set<std::string> left;
  for (const auto& [id, _] : events) left.insert(id);
  EXPECT_EQ(left, (std::set<std::string>{"seed", "t2000", "t3000", "string", "nodeleted"}));

  // A soft truncation without a bound marks the live rows and rewrites no marked one.
  const int64_t before = snapshot();
  const Answer soft =
      truncate(R"({"tableName":"events","deleteType":"SoftDelete","deleteBefore":null})");
  ASSERT_EQ(soft.status, 200) << soft.body;
  events = rows("events");
  EXPECT_EQ(fivetran(events, "t2000"), R"({"deleted":true,"synced":2000.0})");
  EXPECT_EQ(fivetran(events, "string"), R"({"deleted":true,"synced":"0"})");
  EXPECT_EQ(fivetran(events, "nodeleted"), R"({"synced":1.0})");
  EXPECT_EQ(changes("events", before).size(), 3u);

  // A table that does not exist: nothing to do.
  EXPECT_EQ(truncate(R"({"tableName":"nowhere","deleteType":"SoftDelete"})").status, 200);
  EXPECT_TRUE(list_all(R"("tableName":"nowhere")").all().empty());

  // A synchronization index with other fields is refused.
  synced_table("wrong", R"(["fivetran.synced","other"])");
  const Answer wrong = truncate(
      R"({"tableName":"wrong","deleteType":"HardDelete","deleteBefore":"2026-01-01T00:00:00Z"})");
  EXPECT_EQ(wrong.status, 400) << wrong.body;
  EXPECT_EQ(wrong.code(), "WrongFieldsInFivetranSyncedIndex");
  EXPECT_EQ(
      wrong.message(),
      "The Fivetran synchronization index on the `wrong` has the wrong fields "
      "IndexedFields([fivetran.synced, "
      "other, _creationTime]). Expected [fivetran.deleted, fivetran.synced, _creationTime] or "
      "[fivetran.synced, _creationTime] Something went wrong with the Fivetran sync.");
  EXPECT_EQ(rows("wrong").size(), 1u);

  // A hard truncation without a bound clears the table; no synchronization index is needed.
  insert("plain", numbered(3));
  ASSERT_EQ(truncate(R"({"tableName":"plain","deleteType":"HardDelete"})").status, 200);
  EXPECT_TRUE(list_all(R"("tableName":"plain")").all().empty());
}

TEST_P(FivetranTest, TruncationOverSeveralTransactions) {
  // Twelve rows, more than one transaction may write (five).
  synced_table("marks", R"(["fivetran.synced"])");
  synced_table("drops", R"(["fivetran.deleted","fivetran.synced"])");
  std::vector<std::string> docs;
  for (int i = 0; i < 11; ++i) {
    docs.push_back(R"({"id":"r)" + std::to_string(i) + R"(","fivetran":{"synced":)" +
                   std::to_string(100 + i) + R"(.0,"deleted":false}})");
  }
  fill("drops", docs);
  docs.back() = R"({"id":"text","fivetran":"not an object"})";
  fill("marks", docs);

  // The marked rows stay in the range of [fivetran.synced, _creationTime]: the passes go on after
  // the last row handled, and every row is written once.
  const int64_t before = snapshot();
  const Answer soft = truncate(R"({"tableName":"marks","deleteType":"SoftDelete"})");
  ASSERT_EQ(soft.status, 200) << soft.body;
  const auto marks = rows("marks");
  ASSERT_EQ(marks.size(), 12u);
  for (const auto& [id, doc] : marks) {
    EXPECT_EQ(doc.find("fivetran")->find("deleted")->as_bool(), true) << id;
  }
  EXPECT_EQ(fivetran(marks, "text"), R"({"deleted":true})");
  // The seed was marked already: writing it again the same changes nothing.
  const std::map<std::string, int> written = changes("marks", before);
  EXPECT_EQ(written.size(), 11u);
  for (const auto& [id, n] : written) EXPECT_EQ(n, 1) << id;

  // A hard truncation below a bound over twelve rows completes in several commits.
  const Answer hard = truncate(
      R"({"tableName":"drops","deleteType":"HardDelete","deleteBefore":"1970-01-01T00:00:00.108Z"})");
  ASSERT_EQ(hard.status, 200) << hard.body;
  std::set<std::string> left;
  for (const auto& [id, _] : rows("drops")) left.insert(id);
  EXPECT_EQ(left, (std::set<std::string>{"seed", "r8", "r9", "r10"}));
}

INSTANTIATE_TEST_SUITE_P(Drivers, FivetranTest, ::testing::Values(Driver::Sqlite, Driver::Postgres),
                         model::testing::driver_test_name);

}  // namespace fivetran_test
}  // namespace
}  // namespace quorva::local_backend

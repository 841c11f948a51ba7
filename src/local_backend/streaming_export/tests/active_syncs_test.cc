// The active data syncs over real HTTP on loopback (SQLite and Postgres): the progress rows a data
// sync records, and the listing and single-sync reads of them with their window and paging.
#include <chrono>

#include "database/bootstrap_model/system_metadata.h"
#include "local_backend/streaming_export/tests/streaming_export_fixture.h"
#include "model/data_sync_progress/data_sync_progress.h"

namespace quorva::local_backend {
namespace {
namespace active_syncs_test {

namespace dsp = model::data_sync_progress;
using model::testing::Driver;

constexpr uint64_t kWindowMs = 259'200'000;

uint64_t now_ms() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
}


class ActiveSyncsTest : public StreamingExportTest {
 protected:
  // One progress row per (sync id, last update), each in its own commit, in this order.
  void rows(const std::vector<std::pair<std::string, uint64_t>>& syncs) {
    for (const auto& [id, ms] : syncs) {
      database::Transaction tx = begin();
      const dsp::DataSyncProgressMetadata record{
          id, ms, dsp::DataSyncState(dsp::Stale{{2, 7, 1234}})};
      run(database::bootstrap_model::SystemMetadataModel(tx, value::TableNamespace::global())
              .insert(dsp::DataSyncProgressTable::table_name(), record.to_object()));
      commit(std::move(tx));
    }
  }
  std::vector<std::string> ids(const Answer& a) {
    std::vector<std::string> out;
    for (const json::Value& s : a.json.find("syncs")->as_array()) out.push_back(s.find("syncId")->as_string());
    return out;
  }
};

TEST_P(ActiveSyncsTest, DataSyncRecordsItsProgressRow) {
  insert("notes", numbered(4));
  const Answer empty = admin("GET", "/api/v1/data/list_active_syncs");
  ASSERT_EQ(empty.status, 200) << empty.body;
  EXPECT_EQ(empty.body, R"({"syncs":[],"pagination":{"hasMore":false}})");

  // The first page of a new sync inserts its row at once.
  const uint64_t before = now_ms();
  const Answer first = admin("POST", "/api/v1/data/sync", "{}");
  ASSERT_EQ(first.status, 200) << first.body;
  const std::string sync_id = first.string_member("syncId");
  const Answer one = admin("GET", "/api/v1/data/sync/" + sync_id);
  ASSERT_EQ(one.status, 200) << one.body;
  EXPECT_EQ(one.string_member("syncId"), sync_id);
  EXPECT_GE(*one.json.find("lastUpdated")->as_number().as_u64(), before);
  const json::Value& status = *one.json.find("status");
  EXPECT_EQ(status.as_object()[0].key, "type");
  if (status.find("type")->as_string() == "snapshotting") {
    EXPECT_EQ(json::to_string(status),
              R"({"type":"snapshotting","numTablesSynced":0,"totalTables":1,"currentComponent":"",)"
              R"("currentTable":"notes","numDocumentsInCurrentTable":)" +
                  json::to_string(*status.find("numDocumentsSynced")) +
                  R"(,"totalDocumentsInCurrentTable":4,"numDocumentsSynced":)" +
                  json::to_string(*status.find("numDocumentsSynced")) + R"(,"totalDocuments":4})");
  } else {
    EXPECT_EQ(status.find("type")->as_string(), "upToDate") << one.body;
    EXPECT_EQ(json::to_string(*status.find("numDocumentsSynced")), "4");
  }
  // Pages of one state within the write interval keep the row; a change of state kind rewrites it.
  std::string cursor = first.json.find("pagination")->find("nextCursor")->as_string();
  for (int i = 0; i < 20; ++i) {
    const Answer page = admin("POST", "/api/v1/data/sync", R"({"cursor":)" + json::to_string(json::Value(cursor)) + "}");
    ASSERT_EQ(page.status, 200) << page.body;
    cursor = page.json.find("pagination")->find("nextCursor")->as_string();
    if (page.json.find("status")->find("type")->as_string() == "upToDate") break;
  }
  const Answer done = admin("GET", "/api/v1/data/sync/" + sync_id);
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_EQ(json::to_string(*done.json.find("status")),
            R"({"type":"upToDate","totalTables":1,"numDocumentsSynced":4,"syncedTs":)" +
                json::to_string(*done.json.find("status")->find("syncedTs")) + "}");
  const Answer listed = admin("GET", "/api/v1/data/list_active_syncs");
  EXPECT_EQ(ids(listed), std::vector<std::string>{sync_id});
  EXPECT_EQ(json::to_string(listed.json.find("syncs")->as_array()[0]), done.body);
}

TEST_P(ActiveSyncsTest, ListingPagesTheActiveWindowNewestFirst) {
  const uint64_t now = now_ms();
  // "b" and "c" share their time: the later-created comes first. "old" left the window a minute
  // ago; "edge" is a minute inside it.
  rows({{"old", now - kWindowMs - 60'000},
        {"a", now - 1'000},
        {"b", now - 5'000},
        {"c", now - 5'000},
        {"edge", now - kWindowMs + 60'000}});
  const Answer all = admin("GET", "/api/v1/data/list_active_syncs");
  ASSERT_EQ(all.status, 200) << all.body;
  EXPECT_EQ(ids(all), (std::vector<std::string>{"a", "c", "b", "edge"}));
  EXPECT_EQ(json::to_string(*all.json.find("pagination")), R"({"hasMore":false})");
  EXPECT_EQ(json::to_string(all.json.find("syncs")->as_array()[0].find("status")->as_object()),
            R"({"type":"stale","totalTables":2,"numDocumentsSynced":7,"syncedTs":1234})");

  // A full page always carries a cursor; the next page stops at the first inactive row.
  std::vector<std::string> paged;
  std::string query = "/api/v1/data/list_active_syncs?limit=2";
  int pages = 0;
  for (; pages < 10; ++pages) {
    const Answer a = admin("GET", query);
    ASSERT_EQ(a.status, 200) << a.body;
    for (std::string& id : ids(a)) paged.push_back(std::move(id));
    const json::Value* next = a.json.find("pagination")->find("nextCursor");
    EXPECT_EQ(next != nullptr, a.json.find("pagination")->find("hasMore")->as_bool());
    if (next == nullptr) break;
    query = "/api/v1/data/list_active_syncs?limit=2&cursor=" + next->as_string();
  }
  EXPECT_EQ(paged, (std::vector<std::string>{"a", "c", "b", "edge"}));
  EXPECT_EQ(pages, 2) << "the third page is empty and ends the listing";

  EXPECT_EQ(admin("GET", "/api/v1/data/sync/edge").status, 200);
  for (const std::string id : {"old", "never-ran"}) {
    const Answer a = admin("GET", "/api/v1/data/sync/" + id);
    EXPECT_EQ(a.status, 404) << a.body;
    EXPECT_EQ(a.code(), "DataSyncNotFound");
    EXPECT_EQ(a.message(), "No active data sync with id " + id +
                               ". A data sync is active for 3 days after its most recent page.");
  }

  struct Case {
    std::string query;
    long status;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"limit=1", 200, ""},
      {"limit=100", 200, ""},
      {"limit=0", 400, "LimitOutOfRange"},
      {"limit=101", 400, "LimitOutOfRange"},
      {"limit=-1", 400, "BadQueryArgs"},
      {"limit=x", 400, "BadQueryArgs"},
      {"limit=1&limit=2", 400, "BadQueryArgs"},
      {"cursor=a&cursor=b", 400, "BadQueryArgs"},
      {"cursor=not-a-cursor", 400, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    const Answer a = admin("GET", "/api/v1/data/list_active_syncs?" + c.query);
    if (c.status == 400) {
      EXPECT_GE(a.status, 400) << a.body;
      EXPECT_LT(a.status, 500) << a.body;
    } else {
      EXPECT_EQ(a.status, c.status) << a.body;
    }
    if (!c.code.empty()) {
      EXPECT_EQ(a.code(), c.code) << a.body;
    }
  }
  EXPECT_EQ(admin("GET", "/api/v1/data/list_active_syncs?limit=0").message(),
            "The limit for listing active syncs must be between 1 and 100");
  EXPECT_EQ(ids(admin("GET", "/api/v1/data/list_active_syncs?limit=1")), std::vector<std::string>{"a"});
  // The query string is read before the credentials; neither route answers without them.
  EXPECT_EQ(call("GET", "/api/v1/data/list_active_syncs?limit=x", {}, {}).code(), "BadQueryArgs");
  EXPECT_EQ(call("GET", "/api/v1/data/list_active_syncs", {}, {}).code(), "BadDeployKey");
  EXPECT_EQ(call("GET", "/api/v1/data/sync/a", {}, {}).code(), "BadDeployKey");
  EXPECT_EQ(admin("POST", "/api/v1/data/list_active_syncs", "{}").status, 405);
}


TEST_P(ActiveSyncsTest, DescribedInThePlatformDocumentAndAnswersConform) {
  const Answer doc = admin("GET", "/api/v1/openapi.json");
  ASSERT_EQ(doc.status, 200) << doc.body;
  const json::Value& paths = *doc.json.find("paths");
  const std::vector<std::pair<std::string, std::string>> operations = {
      {"/data/sync", "post"}, {"/data/list_active_syncs", "get"}, {"/data/sync/{sync_id}", "get"}};
  for (const auto& [path, method] : operations) {
    const json::Value* p = paths.find(path);
    ASSERT_NE(p, nullptr) << path;
    EXPECT_EQ(p->as_object().size(), 1u) << path;
    const json::Value* op = p->find(method);
    ASSERT_NE(op, nullptr) << path;
    EXPECT_EQ(json::to_string(*op->find("tags")), R"(["Data Sync"])");
    EXPECT_EQ(op->find("security")->as_array().size(), 4u);
  }
  EXPECT_EQ(paths.find("/data/sync/{sync_id}")->find("get")->find("parameters")->as_array()[0].find("name")->as_string(),
            "sync_id");
  const json::Value& schemas = *doc.json.find("components")->find("schemas");
  for (const char* name :
       {"DataSyncArgs", "DataSyncResponse", "DataSyncStatus", "DataSyncSnapshotting", "DataSyncStale",
        "DataSyncUpToDate", "DataSyncTruncate", "DataSyncValue", "SyncId", "PaginationMetadata",
        "ListActiveSyncsResponse", "ActiveDataSync", "ActiveDataSyncStatus", "ActiveDataSyncSnapshotting",
        "ActiveDataSyncStale", "ActiveDataSyncUpToDate", "Selection", "ComponentSelection",
        "TableSelection", "ColumnSelection", "InclusionDefault", "ExcludedTag"}) {
    EXPECT_NE(schemas.find(name), nullptr) << name;
  }
  for (const char* tag : {"SnapshottingTag", "StaleTag", "UpToDateTag"}) EXPECT_EQ(schemas.find(tag), nullptr);
  std::vector<std::string> refs;
  collect_refs(doc.json, refs);
  EXPECT_FALSE(refs.empty());
  for (const std::string& r : refs) {
    ASSERT_EQ(r.rfind("#/components/schemas/", 0), 0u) << r;
    EXPECT_NE(schemas.find(r.substr(21)), nullptr) << r;
  }

  // Hand-made values: what the description admits and refuses.
  const json::Value data_sync_status = json::parse(R"({"$ref":"#/components/schemas/DataSyncStatus"})");
  const json::Value active_status = json::parse(R"({"$ref":"#/components/schemas/ActiveDataSyncStatus"})");
  const json::Value selection = json::parse(R"({"$ref":"#/components/schemas/Selection"})");
  const json::Value args = json::parse(R"({"$ref":"#/components/schemas/DataSyncArgs"})");
  struct Case {
    const json::Value* schema;
    std::string value;
    bool valid;
  };
  const std::vector<Case> cases = {
      {&data_sync_status, R"({"type":"stale","snapshotTs":5})", true},
      {&data_sync_status, R"({"type":"stale"})", false},
      {&data_sync_status, R"({"type":"snapshotting"})", true},
      {&active_status, R"({"type":"upToDate","totalTables":1,"numDocumentsSynced":0,"syncedTs":-7})", true},
      {&active_status, R"({"type":"upToDate","totalTables":-1,"numDocumentsSynced":0,"syncedTs":7})", false},
      {&selection, R"({"_other":"included"})", true},
      {&selection, R"({})", false},
      {&selection, R"({"_other":"excluded","":"excluded","app":{"_other":"included","t":"excluded"}})", true},
      {&selection, R"({"_other":"incl"})", false},
      {&args, R"({})", true},
      {&args, R"({"cursor":null})", true},
  };
  for (const Case& c : cases) {
    ::testing::TestPartResultArray failures;
    {
      ::testing::ScopedFakeTestPartResultReporter reporter(
          ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &failures);
      conforms(schemas, *c.schema, json::parse(c.value), "value");
    }
    EXPECT_EQ(failures.size() == 0, c.valid) << c.value;
  }

  // Real answers conform: every page of a sync to its end, and the active-sync reads.
  insert("notes", numbered(4));
  const json::Value page_schema = json::parse(R"({"$ref":"#/components/schemas/DataSyncResponse"})");
  std::string body = "{}";
  std::string sync_id;
  for (int i = 0; i < 20; ++i) {
    const Answer page = admin("POST", "/api/v1/data/sync", body);
    ASSERT_EQ(page.status, 200) << page.body;
    conforms(schemas, page_schema, page.json, "page");
    sync_id = page.string_member("syncId");
    body = R"({"cursor":)" + json::to_string(*page.json.find("pagination")->find("nextCursor")) + "}";
    if (page.json.find("status")->find("type")->as_string() == "upToDate") break;
  }
  conforms(schemas, json::parse(R"({"$ref":"#/components/schemas/ActiveDataSync"})"),
           admin("GET", "/api/v1/data/sync/" + sync_id).json, "sync");
  conforms(schemas, json::parse(R"({"$ref":"#/components/schemas/ListActiveSyncsResponse"})"),
           admin("GET", "/api/v1/data/list_active_syncs").json, "listing");
}

INSTANTIATE_TEST_SUITE_P(Drivers, ActiveSyncsTest, ::testing::Values(Driver::Sqlite, Driver::Postgres),
                         model::testing::driver_test_name);

}  // namespace active_syncs_test
}  // namespace
}  // namespace quorva::local_backend

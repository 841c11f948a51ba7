// The connector export endpoints over real HTTP on loopback, through the main router over a
// whole application (SQLite and Postgres), with small page knobs (SNAPSHOT_LIST_LIMIT=3,
// DOCUMENT_DELTAS_LIMIT=2): the access checks and request frame, the snapshot listing paged to
// its end while writers commit, the document deltas after it, and the selections.
#include "local_backend/streaming_export/tests/streaming_export_fixture.h"

#include "common/knobs/knobs.h"

namespace quorva::local_backend {
namespace {
namespace streaming_export_test {

using common::http::testing::ClientRequest;
using common::http::testing::fetch;
using model::testing::Driver;

TEST_P(StreamingExportTest, AccessChecksAndRequestFrame) {
  const std::string user = R"({"tokenIdentifier":"https://issuer.quorva.test|user-9"})";
  const std::string acting = "Quorva " + admin_key_ + ":" + b64(user);
  const std::string admin = "Quorva " + admin_key_;
  struct Case {
    std::string method, path;
    std::optional<std::string> body;
    std::optional<std::string> authorization;
    std::string content_type;
    long status;
    std::string code;  // empty: the answer's body is checked by `body_is`
    std::string body_is;
  };
  const std::vector<Case> cases = {
      {"GET", "/api/test_streaming_export_connection", {}, admin, "", 200, "", "null"},
      {"GET", "/api/test_streaming_export_connection", {}, {}, "", 403, "BadDeployKey", ""},
      {"GET", "/api/test_streaming_export_connection", {}, "Quorva quorva-test|garbage", "", 401, "", ""},
      // The query string is read before the credentials.
      {"GET", "/api/list_snapshot?snapshot=abc", {}, {}, "", 400, "BadQueryArgs", ""},
      {"GET", "/api/list_snapshot?cursor=a&cursor=b", {}, admin, "", 400, "BadQueryArgs", ""},
      {"POST", "/api/list_snapshot", "{}", admin, "text/plain", 400, "BadJsonBody", ""},
      {"POST", "/api/list_snapshot", "{", admin, "application/json", 400, "BadJsonBody", ""},
      {"POST", "/api/list_snapshot", R"({"snapshot":"x"})", admin, "application/json", 400, "BadJsonBody", ""},
      {"POST", "/api/list_snapshot", "[1]", admin, "application/json", 400, "BadJsonBody", ""},
      // Past the operation check, the reads take instance admins and the system only.
      {"GET", "/api/list_snapshot", {}, acting, "", 403, "SystemIdentityRequired", ""},
      {"POST", "/api/document_deltas", R"({"cursor":0})", acting, "application/json", 403,
       "SystemIdentityRequired", ""},
      {"PUT", "/api/list_snapshot", "{}", admin, "application/json", 405, "", ""},
      {"POST", "/api/test_streaming_export_connection", "{}", admin, "application/json", 405, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + " " + c.body.value_or(""));
    const Answer a = call(c.method, c.path, c.body, c.authorization,
                          c.content_type.empty() ? "application/json" : c.content_type);
    if (c.status == 401) {
      // A credential that does not decode is refused by the identity extractor, not answered.
      EXPECT_GE(a.status, 400);
      EXPECT_LT(a.status, 500);
      continue;
    }
    EXPECT_EQ(a.status, c.status) << a.body;
    if (!c.code.empty()) {
      EXPECT_EQ(a.code(), c.code) << a.body;
    }
    if (!c.body_is.empty()) {
      EXPECT_EQ(a.body, c.body_is);
    }
  }
  // The refusal of a user names the operation.
  EXPECT_EQ(call("GET", "/api/list_snapshot", {}, acting).message(),
            "Operation list_snapshot not permitted");
}

TEST_P(StreamingExportTest, ListingPagesEveryDocumentOnceAtItsSnapshot) {
  const std::vector<std::string> notes = insert("notes", numbered(7));
  // A table with no document left: a page of none may close it.
  remove(insert("empty", {R"({"x":1})"})[0]);
  const std::vector<std::string> tags = insert("tags", numbered(2));

  // Writers commit between pages: the listing shows the snapshot only.
  const Listing listing = list_all("", true);
  std::multiset<std::string> ids;
  for (const auto& page : listing.pages) {
    EXPECT_LE(page.size(), 3u);
    std::set<std::string> tables;
    for (const json::Value& d : page) tables.insert(d.find("_table")->as_string());
    EXPECT_LE(tables.size(), 1u) << "a page holds one table";
  }
  for (const json::Value& d : listing.all()) {
    ids.insert(d.find("_id")->as_string());
    EXPECT_EQ(field(d, "_component"), "\"\"");
    EXPECT_LE(*d.find("_ts")->as_number().as_i64(), listing.snapshot);
    EXPECT_EQ(d.find("late"), nullptr) << "a document written after the snapshot";
  }
  std::multiset<std::string> expected(notes.begin(), notes.end());
  expected.insert(tags.begin(), tags.end());
  EXPECT_EQ(ids, expected);

  // The first page asked for again with its snapshot is the same page.
  const std::string again = R"({"snapshot":)" + std::to_string(listing.snapshot) + "}";
  const Answer first = admin("POST", "/api/list_snapshot", again);
  const Answer second = admin("POST", "/api/list_snapshot", again);
  EXPECT_EQ(first.body, second.body);
}

// Between two pages the next one is read ahead on the cached stream. Two listings paged in
// turn take that stream from each other at every page; a cursor asked for again after the
// listing went on is not served from the stream that has moved past it.
TEST_P(StreamingExportTest, ListingsInTurnAndRepeatedCursorsReadTheirOwnPages) {
  const std::vector<std::string> first_notes = insert("notes", numbered(8));
  struct Paging {
    std::optional<int64_t> snapshot;
    std::optional<std::string> cursor;
    std::vector<std::string> bodies;  // each request's arguments, in turn
    std::vector<std::string> answers;
    std::multiset<std::string> ids;
    bool done = false;
  };
  auto body_of = [](const Paging& p) {
    std::string body = "{";
    if (p.snapshot) body += R"("snapshot":)" + std::to_string(*p.snapshot) + ",";
    if (p.cursor) body += R"("cursor":)" + json::to_string(json::Value(*p.cursor)) + ",";
    return body + R"("format":"json"})";
  };
  auto next_page = [&](Paging& p) {
    const Answer a = admin("POST", "/api/list_snapshot", body_of(p));
    ASSERT_EQ(a.status, 200) << a.body;
    p.snapshot = *a.json.find("snapshot")->as_number().as_i64();
    p.bodies.push_back(body_of(p));  // the first page asked for again at its snapshot
    p.answers.push_back(a.body);
    for (const json::Value& d : a.json.find("values")->as_array()) p.ids.insert(d.find("_id")->as_string());
    p.done = !a.json.find("hasMore")->as_bool();
    if (!p.done) p.cursor = a.json.find("cursor")->as_string();
  };
  Paging a;
  next_page(a);
  const std::vector<std::string> later_notes = insert("notes", numbered(2, 8));
  Paging b;
  for (int turn = 0; turn < 20 && !(a.done && b.done); ++turn) {
    if (!b.done) next_page(b);
    if (!a.done) next_page(a);
  }
  ASSERT_TRUE(a.done && b.done);
  ASSERT_GT(a.answers.size(), 2u) << "pages of a few documents";
  EXPECT_EQ(a.ids, std::multiset<std::string>(first_notes.begin(), first_notes.end()));
  std::multiset<std::string> all(first_notes.begin(), first_notes.end());
  all.insert(later_notes.begin(), later_notes.end());
  EXPECT_EQ(b.ids, all);

  // Every page of the first listing asked for again, out of turn: the same answers.
  for (size_t i = a.bodies.size(); i-- > 0;) {
    const Answer again = admin("POST", "/api/list_snapshot", a.bodies[i]);
    EXPECT_EQ(again.body, a.answers[i]) << "page " << i;
  }
  // And once more in order, each page resuming where the one before it ended.
  for (size_t i = 0; i < a.bodies.size(); ++i) {
    EXPECT_EQ(admin("POST", "/api/list_snapshot", a.bodies[i]).body, a.answers[i]) << "page " << i;
  }
}

// A listing paged for longer than the database keeps its in-memory views of past timestamps
// (MAX_TRANSACTION_WINDOW_SECONDS, lowered for this run) still reads its snapshot to the end.
TEST_P(StreamingExportTest, ListingOutlivesTheSnapshotWindow) {
  const std::vector<std::string> notes = insert("notes", numbered(7));
  const auto window = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::seconds(common::knobs::MAX_TRANSACTION_WINDOW.get()));
  std::optional<int64_t> snapshot;
  std::optional<std::string> cursor;
  std::multiset<std::string> ids;
  for (int page = 0; page < 10; ++page) {
    std::string body = "{";
    if (snapshot) body += R"("snapshot":)" + std::to_string(*snapshot) + ",";
    if (cursor) body += R"("cursor":)" + json::to_string(json::Value(*cursor)) + ",";
    body += R"("format":"json"})";
    const Answer a = admin("POST", "/api/list_snapshot", body);
    ASSERT_EQ(a.status, 200) << "page " << page << ": " << a.body;
    snapshot = *a.json.find("snapshot")->as_number().as_i64();
    for (const json::Value& d : a.json.find("values")->as_array()) ids.insert(d.find("_id")->as_string());
    if (!a.json.find("hasMore")->as_bool()) break;
    cursor = a.json.find("cursor")->as_string();
    if (page == 0) {
      // Commits move the database on until the first page's snapshot has left its window.
      const auto until = std::chrono::steady_clock::now() + window + std::chrono::milliseconds(500);
      while (std::chrono::steady_clock::now() < until) {
        insert("tags", {R"({"late":true})"});
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    }
  }
  EXPECT_EQ(ids, std::multiset<std::string>(notes.begin(), notes.end()));

  // Behind sixteen newer listings a listing's snapshot is gone: it is told to start again.
  const Answer first = admin("POST", "/api/list_snapshot", R"({"format":"json"})");
  ASSERT_EQ(first.status, 200) << first.body;
  const int64_t old_snapshot = *first.json.find("snapshot")->as_number().as_i64();
  for (int i = 0; i < 16; ++i) {
    insert("tags", {R"({"late":true})"});
    ASSERT_EQ(admin("POST", "/api/list_snapshot", R"({"format":"json"})").status, 200);
  }
  const auto until = std::chrono::steady_clock::now() + window + std::chrono::milliseconds(500);
  while (std::chrono::steady_clock::now() < until) {
    insert("tags", {R"({"late":true})"});
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  const Answer gone = admin(
      "POST", "/api/list_snapshot",
      R"({"snapshot":)" + std::to_string(old_snapshot) + R"(,"cursor":)" +
          json::to_string(*first.json.find("cursor")) + R"(,"format":"json"})");
  EXPECT_EQ(gone.status, 400) << gone.body;
  EXPECT_EQ(gone.code(), "SnapshotTooOld");
  EXPECT_EQ(gone.message(), "Snapshot value " + std::to_string(old_snapshot) + " is too far in the past.");
}

TEST_P(StreamingExportTest, ListingArguments) {
  insert("notes", numbered(1));
  const Answer now = admin("GET", "/api/list_snapshot");
  ASSERT_EQ(now.status, 200) << now.body;
  const int64_t snapshot = *now.json.find("snapshot")->as_number().as_i64();
  struct Case {
    std::string query;
    long status;
    std::string code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"snapshot=" + std::to_string(snapshot), 200, "", ""},
      {"snapshot=" + std::to_string(snapshot + 1000000000000), 400, "SnapshotTooNew",
       "Snapshot value " + std::to_string(snapshot + 1000000000000) + " is in the future."},
      {"snapshot=-5", 400, "SnapshotTooOld", "Snapshot value -5 is too far in the past."},
      {"cursor=notjson", 400, "InvalidListSnapshotCursor", ""},
      {"cursor=" + std::string("%7B%22tablet%22%3A%22x%22%7D"), 400, "InvalidListSnapshotCursor", ""},
      {"cursor=%7B%22tablet%22%3A%22AAAAAAAAAAAAAAAAAAAAAA%22%2C%22id%22%3A%22nope%22%7D", 400,
       "InvalidListSnapshotCursor", ""},
      {"format=export_json", 200, "", ""},
      {"format=Json", 400, "BadFormat", "format param must be one of [`json`]. Got Json"},
      {"tableName=1bad", 400, "InvalidSelection", ""},
      {"component=not%2F%2Fa%2Fpath", 400, "InvalidSelection", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    const Answer a = admin("GET", "/api/list_snapshot?" + c.query);
    EXPECT_EQ(a.status, c.status) << a.body;
    EXPECT_EQ(a.code(), c.code) << a.body;
    if (!c.message.empty()) {
      EXPECT_EQ(a.message(), c.message);
    }
    if (c.code == "InvalidSelection") {
      EXPECT_EQ(a.message().rfind("Invalid selection: ", 0), 0u);
    }
  }
}

TEST_P(StreamingExportTest, SelectionsChooseTablesAndColumns) {
  insert("notes", {R"({"body":"a","secret":1})"});
  insert("tags", {R"({"name":"t"})"});
  struct Case {
    std::string members;  // the request's selection members
    std::set<std::string> tables;
    std::string error;  // expected code, when refused
  };
  const std::vector<Case> cases = {
      {"", {"notes", "tags"}, ""},
      {R"("tableName":"notes")", {"notes"}, ""},
      {R"("table_name":"tags","component":null)", {"tags"}, ""},
      // Both spellings: no single table; no component either: everything.
      {R"("table_name":"tags","tableName":"notes")", {"notes", "tags"}, ""},
      {R"("component":"chat")", {}, ""},
      {R"("selection":{"_other":"excluded"})", {}, ""},
      {R"("selection":{"":{"_other":"excl","tags":{"_other":"incl"}},"_other":"excluded"})", {"tags"}, ""},
      // A malformed selection with no other key selects everything.
      {R"("selection":{"":"included"})", {"notes", "tags"}, ""},
      {R"("selection":{"_other":"included","":{"_other":"included","notes":{"_id":"excluded","_other":"included"}}})",
       {}, "InvalidSelection"},
      {R"("selection":{"_other":"included","":{"_other":"included","notes":{"_other":"excluded"}}})",
       {}, "InvalidSelection"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.members);
    if (!c.error.empty()) {
      const Answer a = admin("POST", "/api/list_snapshot", "{" + c.members + "}");
      EXPECT_EQ(a.status, 400) << a.body;
      EXPECT_EQ(a.code(), c.error);
      EXPECT_NE(a.message().find("`_id` must be included in the column selection"), std::string::npos)
          << a.body;
      continue;
    }
    std::set<std::string> tables;
    for (const json::Value& d : list_all(c.members).all()) tables.insert(d.find("_table")->as_string());
    EXPECT_EQ(tables, c.tables);
  }
  // Columns: only `_id` and body of notes.
  const auto docs = list_all(
      R"("selection":{"_other":"excluded","":{"_other":"excluded","notes":{"_id":"included","body":"included","_other":"excluded"}}})")
                        .all();
  ASSERT_EQ(docs.size(), 1u);
  std::vector<std::string> keys;
  for (const json::Member& m : docs[0].as_object()) keys.push_back(m.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"_component", "_table", "_ts", "_id", "body"}));
}

TEST_P(StreamingExportTest, DeltasFollowEveryCommitWhole) {
  const std::vector<std::string> first = insert("notes", numbered(1));
  const Answer listed = admin("GET", "/api/list_snapshot");
  ASSERT_EQ(listed.status, 200) << listed.body;
  const int64_t snapshot = *listed.json.find("snapshot")->as_number().as_i64();

  const std::vector<std::string> a = insert("notes", numbered(1, 10));
  const std::vector<std::string> batch = insert("notes", numbered(5, 20));  // one commit of five
  remove(first[0]);
  insert("tags", {R"({"name":"t"})"});

  // Pages of DOCUMENT_DELTAS_LIMIT=2 rows, a commit never split.
  int64_t cursor = snapshot;
  std::vector<json::Value> rows;
  std::map<std::string, int> page_of;  // document id -> page index
  for (int i = 0; i < 50; ++i) {
    const Answer page = admin("GET", "/api/document_deltas?tableName=notes&cursor=" + std::to_string(cursor));
    ASSERT_EQ(page.status, 200) << page.body;
    const auto& values = page.json.find("values")->as_array();
    std::set<int64_t> ts;
    for (const json::Value& v : values) {
      rows.push_back(v);
      page_of[v.find("_id")->as_string()] = i;
      ts.insert(*v.find("_ts")->as_number().as_i64());
      EXPECT_GT(*v.find("_ts")->as_number().as_i64(), cursor);
    }
    const int64_t next = *page.json.find("cursor")->as_number().as_i64();
    if (page.json.find("hasMore")->as_bool()) {
      ASSERT_FALSE(ts.empty());
      EXPECT_EQ(next, *ts.rbegin()) << "the cursor is the last timestamp returned";
    }
    cursor = next;
    if (!page.json.find("hasMore")->as_bool()) break;
  }
  ASSERT_EQ(rows.size(), 7u);
  for (const std::string& id : batch) {
    EXPECT_EQ(page_of.at(id), page_of.at(batch[0])) << "the commit of five comes in one page";
  }
  const json::Value& deleted = rows.back();
  EXPECT_EQ(json::to_string(deleted),
            R"({"_component":"","_table":"notes","_ts":)" + field(deleted, "_ts") +
                R"(,"_deleted":true,"_id":")" + first[0] + R"("})");
  EXPECT_EQ(rows[0].find("_id")->as_string(), a[0]);
  EXPECT_EQ(field(rows[0], "_deleted"), "false");
  EXPECT_EQ(rows[0].find("n")->as_number().as_double(), 10.0);

  // Nothing after the end; the snapshot's timestamp comes back.
  const Answer end = admin("POST", "/api/document_deltas", R"({"cursor":9223372036854775807})");
  ASSERT_EQ(end.status, 200) << end.body;
  EXPECT_EQ(json::to_string(*end.json.find("values")), "[]");
  EXPECT_FALSE(end.json.find("hasMore")->as_bool());

  struct Case {
    std::string body;
    std::string code;
    std::string message;
  };
  const std::vector<Case> refusals = {
      {"{}", "DocumentDeltasCursorRequired", "/api/document_deltas requires a cursor"},
      {R"({"cursor":null})", "DocumentDeltasCursorRequired", "/api/document_deltas requires a cursor"},
      {R"({"cursr":5})", "DocumentDeltasCursorRequired", "/api/document_deltas requires a cursor"},
      {R"({"cursor":-1})", "InvalidDocumentDeltasCursor",
       "The document_deltas cursor is not a valid timestamp"},
      // A cursor that stays inside the retention window however long the test runs: the window
      // is checked before the format and the selection.
      {R"({"cursor":9223372036854775807,"format":"JSON"})", "BadFormat",
       "format param must be one of [`json`]. Got JSON"},
      {R"({"cursor":9223372036854775807,"tableName":"_bad name"})", "InvalidSelection", ""},
      {R"({"cursor":1,"cursor":2})", "BadJsonBody", ""},
  };
  for (const Case& c : refusals) {
    SCOPED_TRACE(c.body);
    const Answer r = admin("POST", "/api/document_deltas", c.body);
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_EQ(r.code(), c.code) << r.body;
    if (!c.message.empty()) {
      EXPECT_EQ(r.message(), c.message);
    }
  }
}

TEST_P(StreamingExportTest, CursorFromDeltasCapturesEverySelectedTable) {
  insert("notes", numbered(1));
  insert("tags", numbered(1));
  const Answer listed = admin("GET", "/api/list_snapshot");
  ASSERT_EQ(listed.status, 200) << listed.body;
  const int64_t ts = *listed.json.find("snapshot")->as_number().as_i64();
  const auto from_deltas = [&](const std::string& body, std::vector<std::string> headers = {}) {
    return call("POST", "/api/data_sync_cursor_from_deltas", body, "Quorva " + admin_key_,
                "application/json", std::move(headers));
  };

  struct Case {
    std::string body;
    std::string client;  // the quorva-client header, when given
    std::set<std::string> tables;
    std::string id_prefix;
  };
  const std::vector<Case> cases = {
      {R"({"cursor":)" + std::to_string(ts) + "}", "", {"notes", "tags"}, ""},
      {"[" + std::to_string(ts) + R"(,{"_other":"excluded","":{"_other":"excluded","tags":{"_other":"included"}}}])",
       "airbyte-export-0.1.0", {"tags"}, "airbyte-"},
      {R"({"cursor":)" + std::to_string(ts) + R"(,"selection":{"_other":"excluded"}})",
       "fivetran-export-1.2.3", {}, "fivetran-"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    std::vector<std::string> headers;
    if (!c.client.empty()) headers.push_back("quorva-client: " + c.client);
    const Answer a = from_deltas(c.body, headers);
    ASSERT_EQ(a.status, 200) << a.body;
    const streaming_export::SyncCursor cursor = streaming_export::SyncCursor::decrypt(
        broker_.data_sync_cursor_encryptor(), a.string_member("cursor"));
    EXPECT_FALSE(cursor.table_cursor.has_value());
    EXPECT_EQ(cursor.num_docs_synced, 0u);
    EXPECT_EQ(cursor.sync_id.rfind(c.id_prefix, 0), 0u) << cursor.sync_id;
    EXPECT_EQ(cursor.sync_id.size(), c.id_prefix.size() + 36);
    std::set<std::string> tables;
    for (const auto& tablet : cursor.synced_tablets) tables.insert(cursor.name_of(tablet).second);
    EXPECT_EQ(tables, c.tables);
  }
  EXPECT_EQ(streaming_export::SyncCursor::decrypt(broker_.data_sync_cursor_encryptor(),
                                                  from_deltas(cases[0].body).string_member("cursor"))
                .synced_ts.nanos(),
            static_cast<uint64_t>(ts));

  struct Refusal {
    std::string body;
    std::string code;
    std::string message;
  };
  const std::vector<Refusal> refusals = {
      {R"({"cursor":-1})", "InvalidDataSyncCursor", "The document_deltas cursor is not a valid timestamp"},
      {R"({"cursor":9000000000000000000})", "InvalidDataSyncCursor",
       "document_deltas cursor is ahead of the deployment's latest timestamp"},
      {R"({"cursor":0,"selection":{"_other":"excluded","":{"_other":"included","1bad":{"_other":"included"}}}})",
       "InvalidDataSyncSelection", ""},
      {R"({"selection":{"_other":"included"}})", "BadJsonBody", ""},
      {R"({"cursor":1,"selection":{"":{"_other":"included"}}})", "BadJsonBody", ""},
      {"[]", "BadJsonBody", ""},
      {R"({"cursor":1,"cursor":2})", "BadJsonBody", ""},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.body);
    const Answer a = from_deltas(r.body);
    EXPECT_EQ(a.status, 400) << a.body;
    EXPECT_EQ(a.code(), r.code) << a.body;
    if (!r.message.empty()) {
      EXPECT_EQ(a.message(), r.message);
    }
  }
  EXPECT_NE(from_deltas(refusals[4].body).message().find("missing field `_other`"), std::string::npos);
}

TEST_P(StreamingExportTest, DataSyncCopiesThenFollowsChanges) {
  const std::vector<std::string> notes = insert("notes", numbered(3));
  const std::vector<std::string> tags = insert("tags", numbered(1));
  const auto sync = [&](const std::string& body, std::vector<std::string> headers = {}) {
    return call("POST", "/api/v1/data/sync", body, "Quorva " + admin_key_, "application/json",
                std::move(headers));
  };
  const auto truncates = [](const Answer& a) {
    std::vector<std::string> out;
    for (const json::Value& t : a.json.find("truncates")->as_array()) {
      out.push_back(t.find("component")->as_string() + "/" + t.find("table")->as_string());
    }
    return out;
  };
  const auto values = [](const Answer& a) {
    std::multiset<std::string> out;
    for (const json::Value& v : a.json.find("values")->as_array()) {
      out.insert(v.find("table")->as_string() + ":" + v.find("value")->find("_id")->as_string() +
                 (v.find("deleted")->as_bool() ? ":deleted" : ""));
    }
    return out;
  };
  const auto next = [](const Answer& a) {
    return a.json.find("pagination")->find("nextCursor")->as_string();
  };

  // A new sync over two small tables: every table truncated once, all documents, caught up.
  const Answer first = sync("{}", {"quorva-client: airbyte-export-0.1.0"});
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(truncates(first), (std::vector<std::string>{"/notes", "/tags"}));
  std::multiset<std::string> expected;
  for (const std::string& id : notes) expected.insert("notes:" + id);
  for (const std::string& id : tags) expected.insert("tags:" + id);
  // The copy may take more than one page: follow until caught up.
  Answer page = first;
  std::multiset<std::string> copied = values(first);
  for (int i = 0; i < 20 && page.json.find("status")->find("type")->as_string() != "upToDate"; ++i) {
    page = sync(R"({"cursor":)" + json::to_string(json::Value(next(page))) + "}");
    ASSERT_EQ(page.status, 200) << page.body;
    EXPECT_TRUE(truncates(page).empty());
    const auto more = values(page);
    copied.insert(more.begin(), more.end());
  }
  EXPECT_EQ(copied, expected);
  const std::string sync_id = first.string_member("syncId");
  EXPECT_EQ(sync_id.rfind("airbyte-", 0), 0u) << sync_id;
  EXPECT_TRUE(first.json.find("pagination")->find("hasMore")->as_bool());
  const json::Value& doc = first.json.find("values")->as_array()[0];
  EXPECT_EQ(doc.find("deleted")->as_bool(), false);
  EXPECT_NE(doc.find("value")->find("_creationTime"), nullptr);

  // Changes after the copy: a deletion has only its `_id`.
  remove(notes[0]);
  const std::vector<std::string> added = insert("notes", numbered(1, 50));
  const Answer changes = sync(R"({"cursor":)" + json::to_string(json::Value(next(page))) + "}");
  ASSERT_EQ(changes.status, 200) << changes.body;
  EXPECT_EQ(changes.string_member("syncId"), sync_id);
  EXPECT_TRUE(truncates(changes).empty());
  EXPECT_EQ(values(changes),
            (std::multiset<std::string>{"notes:" + notes[0] + ":deleted", "notes:" + added[0]}));
  for (const json::Value& v : changes.json.find("values")->as_array()) {
    if (v.find("deleted")->as_bool()) {
      EXPECT_EQ(v.find("value")->as_object().size(), 1u);
    }
  }

  // Dropping a table from the selection stops it; selecting it again truncates and recopies it.
  const std::string only_tags = R"(,"selection":{"_other":"excluded","":{"_other":"excluded","tags":{"_other":"included"}}}})";
  const Answer narrowed = sync(R"({"cursor":)" + json::to_string(json::Value(next(changes))) + only_tags);
  ASSERT_EQ(narrowed.status, 200) << narrowed.body;
  insert("notes", numbered(1, 60));
  const Answer quiet = sync(R"({"cursor":)" + json::to_string(json::Value(next(narrowed))) + only_tags);
  ASSERT_EQ(quiet.status, 200) << quiet.body;
  EXPECT_TRUE(values(quiet).empty());
  const Answer widened = sync(R"({"cursor":)" + json::to_string(json::Value(next(quiet))) + "}");
  ASSERT_EQ(widened.status, 200) << widened.body;
  EXPECT_EQ(truncates(widened), (std::vector<std::string>{"/notes"}));
  EXPECT_EQ(widened.string_member("syncId"), sync_id);

  // Refusals.
  std::string changed = next(changes);
  changed[changed.size() / 2] = changed[changed.size() / 2] == 'a' ? 'b' : 'a';
  const std::string foreign =
      streaming_export::SyncCursor{"x", sync_types::Timestamp::from_u64(1), {}, std::nullopt, 0, {}}
          .encrypt(keybroker::KeyBroker("quorva-test", keybroker::Secret(std::array<uint8_t, 32>{7}))
                       .data_sync_cursor_encryptor());
  struct Refusal {
    std::string body;
    std::string code;
    std::string message;
  };
  const std::vector<Refusal> refusals = {
      {R"({"cursor":")" + changed + R"("})", "InvalidDataSyncCursor", "Could not parse the data sync cursor"},
      {R"({"cursor":")" + foreign + R"("})", "InvalidDataSyncCursor", "Could not parse the data sync cursor"},
      {R"({"cursor":"zz"})", "InvalidDataSyncCursor", "Could not parse the data sync cursor"},
      {R"({"selection":{"_other":"included","bad//path":{"_other":"included"}}})", "InvalidDataSyncSelection", ""},
      {R"({"cursor":5})", "BadJsonBody", ""},
      {"[]", "BadJsonBody", ""},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.body);
    const Answer a = sync(r.body);
    EXPECT_EQ(a.status, 400) << a.body;
    EXPECT_EQ(a.code(), r.code) << a.body;
    if (!r.message.empty()) {
      EXPECT_EQ(a.message(), r.message);
    }
  }
  // A null cursor starts a new sync; nothing selected is caught up at once.
  const Answer none = sync(R"({"cursor":null,"selection":{"_other":"excluded"}})");
  ASSERT_EQ(none.status, 200) << none.body;
  EXPECT_NE(none.string_member("syncId"), sync_id);
  EXPECT_EQ(json::to_string(*none.json.find("status")->find("type")), "\"upToDate\"");
  EXPECT_TRUE(truncates(none).empty());
  EXPECT_TRUE(values(none).empty());
}

INSTANTIATE_TEST_SUITE_P(Drivers, StreamingExportTest,
                         ::testing::Values(Driver::Sqlite, Driver::Postgres),
                         model::testing::driver_test_name);

}  // namespace streaming_export_test
}  // namespace
}  // namespace quorva::local_backend

// Opening a store (schema, freshness, the exclusive claim on the file), the write transaction
// under both conflict rules, and the global values.
#include <fstream>

#include "common/runtime/task_names.h"
#include "sqlite/sqlite_error.h"
#include "sqlite/tests/fixture.h"

namespace quorva::sqlite::testing {
namespace {
namespace writes_test {

using cp::ConflictStrategy;

TEST_F(SqliteTest, OpeningCreatesTheSchemaExactlyAndNewFilesAreFresh) {
  EXPECT_TRUE(store().is_fresh());
  RawDb raw(path_);
  // SQLite keeps the column definitions as written (without "IF NOT EXISTS").
  EXPECT_EQ(raw.one("SELECT sql FROM sqlite_master WHERE name = 'documents'"),
            "CREATE TABLE documents (\n    id BLOB NOT NULL,\n    ts INTEGER NOT NULL,\n\n    "
            "table_id BLOB NOT NULL,\n\n    json_value TEXT NULL,\n    deleted INTEGER NOT "
            "NULL,\n\n    prev_ts INTEGER,\n\n    PRIMARY KEY (ts, table_id, id)\n)");
  EXPECT_EQ(raw.one("SELECT sql FROM sqlite_master WHERE name = 'indexes'"),
            "CREATE TABLE indexes (\n    index_id BLOB NOT NULL,\n    ts INTEGER NOT NULL,\n\n "
            "   key BLOB NOT NULL,\n\n    deleted INTEGER NOT NULL,\n\n    table_id BLOB NULL,\n "
            "   document_id BLOB NULL,\n\n    PRIMARY KEY (index_id, key, ts)\n)");
  EXPECT_EQ(raw.one("SELECT sql FROM sqlite_master WHERE name = 'persistence_globals'"),
            "CREATE TABLE persistence_globals (\n    key TEXT NOT NULL,\n    json_value TEXT NOT "
            "NULL,\n\n    PRIMARY KEY (key)\n)");
  EXPECT_EQ(raw.one("SELECT sql FROM sqlite_master WHERE name = 'documents_by_table_and_id'"),
            "CREATE INDEX documents_by_table_and_id ON documents (table_id, id, ts)");
  // No PRAGMA: the default rollback journal.
  EXPECT_EQ(raw.one("PRAGMA journal_mode"), "delete");
}

TEST_F(SqliteTest, FreshMeansNoDocumentsWhateverMadeTheFile) {
  // A file left empty (a start that failed before its first commit) is still fresh.
  { std::ofstream(path_).flush(); }
  EXPECT_TRUE(store().is_fresh());
  // Reopening a store that holds globals but no documents: still fresh.
  run(store().write_persistence_global(cp::PersistenceGlobalKey::MaxRepeatableTimestamp,
                                       json::Value(5)));
  p_.reset();
  EXPECT_TRUE(store().is_fresh());
  // The flag is fixed at opening, even after writes.
  write({entry(ts(1), doc_id(1, 1), 1)}, {});
  EXPECT_TRUE(store().is_fresh());
  p_.reset();
  EXPECT_FALSE(store().is_fresh());
}

TEST_F(SqliteTest, ASecondOpeningOfOneFileIsRefusedUntilTheFirstIsGone) {
  auto first = open_store(path_);
  std::string err = failure(SqlitePersistence::open(path_, rt_));
  EXPECT_NE(err.find("is already in use by another process"), std::string::npos) << err;
  // A reader of the first store keeps the claim alive.
  auto reader = first->reader();
  first.reset();
  EXPECT_NE(failure(SqlitePersistence::open(path_, rt_)), "");
  reader.reset();
  EXPECT_NO_THROW(open_store(path_));
  // In-memory databases are private to their connection: nothing to claim.
  auto m1 = open_store(":memory:");
  auto m2 = open_store(":memory:");
  EXPECT_TRUE(m1->is_fresh() && m2->is_fresh());
}

TEST_F(SqliteTest, OpeningFailuresAreErrors) {
  EXPECT_NE(failure(SqlitePersistence::open(dir_ + "/missing/dir/db", rt_)), "");
  EXPECT_EQ(failure(SqlitePersistence::open(std::string("a\0b", 3), rt_)),
            "SQLite path contains a NUL byte");
}

TEST_F(SqliteTest, RowsAreStoredAsLaidOut) {
  auto a = doc_id(1, 1);
  write({entry(ts(5), a, 7), entry(ts(9), a, std::nullopt, ts(5))},
        {index_row(ts(5), index_id(3), {4, 5}, a), index_row(ts(9), index_id(3), {4, 5}, {})});
  RawDb raw(path_);
  auto docs = raw.rows("SELECT id, ts, table_id, json_value, deleted, prev_ts FROM documents");
  ASSERT_EQ(docs.size(), 2u);
  EXPECT_EQ(docs[0],
            (std::vector<std::string>{"b16", "5", "b16", value::json_serialize(doc(a, 7).value()),
                                      "0", "NULL"}));
  EXPECT_EQ(docs[1], (std::vector<std::string>{"b16", "9", "b16", "NULL", "1", "5"}));
  auto rows =
      raw.rows("SELECT index_id, ts, hex(key), deleted, table_id, document_id FROM indexes");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], (std::vector<std::string>{"b16", "5", "0405", "0", "b16", "b16"}));
  EXPECT_EQ(rows[1], (std::vector<std::string>{"b16", "9", "0405", "1", "NULL", "NULL"}));
  // Two empty lists commit an empty transaction.
  EXPECT_NO_THROW(write({}, {}));
}

TEST_F(SqliteTest, ConflictRules) {
  auto a = doc_id(1, 1), b = doc_id(1, 2);
  write({entry(ts(5), a, 1)}, {index_row(ts(5), index_id(3), {1}, a)});

  // Replace: the same primary keys overwrite the stored rows.
  write({entry(ts(5), a, 2)}, {index_row(ts(5), index_id(3), {1}, std::nullopt)},
        ConflictStrategy::Overwrite);
  RawDb raw(path_);
  EXPECT_EQ(raw.one("SELECT json_value FROM documents"), value::json_serialize(doc(a, 2).value()));
  EXPECT_EQ(raw.one("SELECT deleted FROM indexes"), "1");

  // Fail: a duplicate document row fails the write and keeps the stored row.
  struct Case {
    const char* name;
    std::vector<cp::DocumentLogEntry> docs;
    std::vector<cp::PersistenceIndexEntry> rows;
  };
  std::vector<Case> cases = {
      {"duplicate document", {entry(ts(5), a, 3)}, {}},
      // A new document and a new index row are written before the duplicate index row fails:
      // the rollback takes both away.
      {"duplicate index row",
       {entry(ts(6), b, 1)},
       {index_row(ts(6), index_id(3), {2}, b), index_row(ts(5), index_id(3), {1}, a)}},
  };
  for (auto& c : cases) {
    try {
      run(store().write(c.docs, c.rows, ConflictStrategy::Error));
      ADD_FAILURE() << c.name << ": write succeeded";
    } catch (const errors::Error& e) {
      const SqliteError* s = e.find<SqliteError>();
      ASSERT_NE(s, nullptr) << c.name << ": " << e.chain();
      EXPECT_EQ(s->code(), SQLITE_CONSTRAINT_PRIMARYKEY) << c.name;
    }
    EXPECT_EQ(raw.one("SELECT count(*) FROM documents"), "1") << c.name;
    EXPECT_EQ(raw.one("SELECT count(*) FROM indexes"), "1") << c.name;
    EXPECT_EQ(raw.one("SELECT json_value FROM documents"), value::json_serialize(doc(a, 2).value()))
        << c.name;
  }
  // The connection is usable afterwards: no transaction was left open.
  write({entry(ts(6), b, 1)}, {index_row(ts(6), index_id(3), {2}, b)});
  EXPECT_EQ(raw.one("SELECT count(*) FROM indexes"), "2");
}

// Writes that wait for the connection together share one transaction; a write that fails on its
// own rows still fails alone, and the others are stored.
TEST_F(SqliteTest, ConcurrentWritesEachGetTheirOwnOutcome) {
  auto a = doc_id(1, 1);
  write({entry(ts(1), a, 1)}, {index_row(ts(1), index_id(3), {1}, a)});

  struct Case {
    const char* name;
    std::vector<cp::DocumentLogEntry> docs;
    std::vector<cp::PersistenceIndexEntry> rows;
    bool stored;
  };
  std::vector<Case> cases = {
      {"first new", {entry(ts(2), doc_id(1, 2), 1)},
       {index_row(ts(2), index_id(3), {2}, doc_id(1, 2))}, true},
      {"duplicate document", {entry(ts(1), a, 2)}, {}, false},
      {"new document, duplicate index row", {entry(ts(3), doc_id(1, 3), 1)},
       {index_row(ts(1), index_id(3), {1}, a)}, false},
      {"last new", {entry(ts(4), doc_id(1, 4), 1)},
       {index_row(ts(4), index_id(3), {4}, doc_id(1, 4))}, true},
  };
  store();
  std::vector<std::optional<std::string>> failures(cases.size());
  std::vector<std::unique_ptr<runtime::SpawnHandle>> writers;
  for (size_t i = 0; i < cases.size(); ++i) {
    writers.push_back(rt_->spawn(runtime::task_names::kMain, [&, i]() -> runtime::Future<void> {
      try {
        co_await store().write(cases[i].docs, cases[i].rows, ConflictStrategy::Error);
      } catch (const errors::Error& e) {
        failures[i] = e.chain();
      }
    }));
  }
  for (auto& writer : writers) run(writer->join());

  RawDb raw(path_);
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(!failures[i].has_value(), cases[i].stored) << cases[i].name << ": "
                                                         << failures[i].value_or("");
    if (failures[i]) {
      EXPECT_NE(failures[i]->find("UNIQUE constraint failed"), std::string::npos)
          << cases[i].name << ": " << *failures[i];
    }
  }
  EXPECT_EQ(raw.one("SELECT count(*) FROM documents"), "3");
  EXPECT_EQ(raw.one("SELECT count(*) FROM indexes"), "3");
  EXPECT_EQ(raw.one("SELECT count(*) FROM documents WHERE ts = 3"), "0");
  EXPECT_EQ(raw.one("SELECT json_value FROM documents WHERE ts = 1"),
            value::json_serialize(doc(a, 1).value()));
  // No transaction was left open.
  write({entry(ts(5), doc_id(1, 5), 1)}, {});
  EXPECT_EQ(raw.one("SELECT count(*) FROM documents"), "4");
}

TEST_F(SqliteTest, AnEntryWhoseDocumentHasAnotherIdIsRefusedBeforeAnythingIsWritten) {
  cp::DocumentLogEntry bad{ts(5), doc_id(1, 1).internal_document_id(), doc(doc_id(1, 2), 1),
                           std::nullopt};
  std::vector<cp::DocumentLogEntry> docs = {entry(ts(4), doc_id(1, 3), 1), bad};
  std::string err = failure(store().write(docs, {}, ConflictStrategy::Error));
  EXPECT_NE(err.find("does not match its log entry's id"), std::string::npos) << err;
  EXPECT_EQ(RawDb(path_).one("SELECT count(*) FROM documents"), "0");
}

TEST_F(SqliteTest, ABusyFileFailsTheWriteAndRollsBack) {
  store();
  RawDb other(path_);
  other.exec("BEGIN EXCLUSIVE");
  // SQLite waits out its 5-second busy timeout, then reports the file locked.
  std::string err =
      failure(store().write(std::vector<cp::DocumentLogEntry>{entry(ts(1), doc_id(1, 1), 1)}, {},
                            ConflictStrategy::Error));
  EXPECT_NE(err.find("database is locked"), std::string::npos) << err;
  other.exec("COMMIT");
  write({entry(ts(1), doc_id(1, 1), 1)}, {});
  EXPECT_EQ(other.one("SELECT count(*) FROM documents"), "1");
}

TEST_F(SqliteTest, GlobalValues) {
  using K = cp::PersistenceGlobalKey;
  EXPECT_EQ(run(store().get_persistence_global(K::MaxRepeatableTimestamp)), std::nullopt);
  run(store().write_persistence_global(K::MaxRepeatableTimestamp, json::Value(5)));
  run(store().write_persistence_global(K::MaxRepeatableTimestamp, json::Value(7)));
  json::Object obj;
  obj.set("a", json::Value(json::Array{json::Value(1), json::Value("x y")}));
  run(store().write_persistence_global(K::TableSummary, json::Value(obj)));

  RawDb raw(path_);
  EXPECT_EQ(raw.rows("SELECT key, json_value FROM persistence_globals ORDER BY key"),
            (std::vector<std::vector<std::string>>{{"max_repeatable_ts", "7"},
                                                   {"table_summary_v2", R"({"a":[1,"x y"]})"}}));
  EXPECT_EQ(run(store().get_persistence_global(K::MaxRepeatableTimestamp)), json::Value(7));
  EXPECT_EQ(run(store().get_persistence_global(K::TableSummary)), json::Value(obj));

  raw.exec("UPDATE persistence_globals SET json_value = '{' WHERE key = 'max_repeatable_ts'");
  std::string err = failure(store().get_persistence_global(K::MaxRepeatableTimestamp));
  EXPECT_EQ(err.rfind("Invalid JSON at persistence key \"max_repeatable_ts\": ", 0), 0u) << err;
}

}  // namespace writes_test
}  // namespace
}  // namespace quorva::sqlite::testing

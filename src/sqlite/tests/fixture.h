#pragma once
// Shared pieces of the SQLite persistence tests: a store in a fresh temporary directory on the
// deterministic test runtime, ids and documents, and a second raw connection for looking at (or
// tampering with) the file behind the store's back.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/document/creation_time.h"
#include "common/document/resolved_document.h"
#include "common/index/index_key.h"
#include "common/persistence/persistence.h"
#include "runtime/testing.h"
#include "sqlite/sqlite_persistence.h"
#include "value/field_name.h"
#include "value/value.h"

namespace quorva::sqlite::testing {

namespace cp = common::persistence;
using cp::Timestamp;

inline Timestamp ts(uint64_t n) { return Timestamp::from_u64(n); }

inline value::TabletId tablet(uint8_t fill) {
  value::TabletId t;
  t.bytes.fill(fill);
  return t;
}

inline value::ResolvedDocumentId doc_id(uint8_t tablet_fill, uint8_t fill) {
  std::array<uint8_t, 16> internal{};
  internal.fill(fill);
  return value::ResolvedDocumentId{
      tablet(tablet_fill),
      value::DeveloperDocumentId(value::TableNumber::try_from(1), value::InternalId(internal))};
}

inline common::types::IndexId index_id(uint8_t fill) {
  std::array<uint8_t, 16> b{};
  b.fill(fill);
  return common::types::IndexId(value::InternalId(b));
}

// A document {a: <a>} with the given id.
inline common::document::ResolvedDocument doc(const value::ResolvedDocumentId& id, int64_t a) {
  value::FieldMap m;
  m.insert_or_assign(value::FieldName::from_str("a"), value::QuorvaValue::int64(a));
  return common::document::ResolvedDocument::make(id,
                                                  common::document::CreationTime::try_from(1000.0),
                                                  value::QuorvaObject::try_from(std::move(m)));
}

inline cp::DocumentLogEntry entry(Timestamp at, const value::ResolvedDocumentId& id,
                                  std::optional<int64_t> a,
                                  std::optional<Timestamp> prev = std::nullopt) {
  std::optional<common::document::ResolvedDocument> d;
  if (a) d = doc(id, *a);
  return cp::DocumentLogEntry{at, id.internal_document_id(), std::move(d), prev};
}

inline common::index::IndexKeyBytes key(std::vector<uint8_t> bytes) {
  return common::index::IndexKeyBytes(std::move(bytes));
}

// A live index row pointing at `id`, or a tombstone when `id` is none.
inline cp::PersistenceIndexEntry index_row(Timestamp at, common::types::IndexId index,
                                           std::vector<uint8_t> k,
                                           std::optional<value::ResolvedDocumentId> id) {
  std::optional<value::InternalDocumentId> target;
  if (id) target = id->internal_document_id();
  return cp::PersistenceIndexEntry{at, index, key(std::move(k)), target};
}

// Refuses every read below `min` with "snapshot {} is out of retention" and counts its checks.
class BoundValidator final : public cp::RetentionValidator {
 public:
  explicit BoundValidator(Timestamp min) : min_(min) {}
  void optimistic_validate_snapshot(Timestamp t) override { check(t); }
  runtime::Future<void> validate_snapshot(Timestamp t) override {
    ++checks;
    check(t);
    co_return;
  }
  runtime::Future<void> validate_document_snapshot(Timestamp t) override {
    ++checks;
    check(t);
    co_return;
  }
  runtime::Future<Timestamp> min_snapshot_ts() override { co_return min_; }
  runtime::Future<Timestamp> min_document_snapshot_ts() override { co_return min_; }
  void set_min(Timestamp min) { min_ = min; }

  int checks = 0;

 private:
  void check(Timestamp t) const {
    if (t < min_) throw errors::Error("snapshot " + t.display() + " is out of retention");
  }
  Timestamp min_;
};

inline cp::RetentionValidatorPtr noop() { return std::make_shared<cp::NoopRetentionValidator>(); }

// A raw connection to the same file.
class RawDb {
 public:
  explicit RawDb(const std::string& path) {
    EXPECT_EQ(sqlite3_open(path.c_str(), &db_), SQLITE_OK);
    sqlite3_busy_timeout(db_, 5000);
  }
  ~RawDb() { sqlite3_close(db_); }
  void exec(const std::string& sql) {
    char* err = nullptr;
    int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err);
    EXPECT_EQ(rc, SQLITE_OK) << (err ? err : "");
    sqlite3_free(err);
  }
  // Every row of a query, each column as text ("NULL" for SQL NULL; blobs as their length "b<n>").
  std::vector<std::vector<std::string>> rows(const std::string& sql) {
    sqlite3_stmt* stmt = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr), SQLITE_OK)
        << sqlite3_errmsg(db_);
    std::vector<std::vector<std::string>> out;
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      std::vector<std::string> row;
      for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
        switch (sqlite3_column_type(stmt, i)) {
          case SQLITE_NULL:
            row.push_back("NULL");
            break;
          case SQLITE_BLOB:
            row.push_back("b" + std::to_string(sqlite3_column_bytes(stmt, i)));
            break;
          default:
            row.push_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt, i)));
        }
      }
      out.push_back(std::move(row));
    }
    sqlite3_finalize(stmt);
    return out;
  }
  std::string one(const std::string& sql) {
    auto r = rows(sql);
    return r.empty() || r[0].empty() ? std::string("<none>") : r[0][0];
  }
  sqlite3* raw() { return db_; }

 private:
  sqlite3* db_ = nullptr;
};

class SqliteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "quorva-sqlite-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/db.sqlite3";
    rt_ = runtime::TestRuntime::make();
  }
  void TearDown() override {
    p_.reset();
    // The pool's scheduler notices its last handle is gone only when it runs; the runtime goes
    // once it has ended.
    rt_->run_until_idle();
    rt_.reset();
    std::filesystem::remove_all(dir_);
  }

  template <typename T>
  T run(runtime::Future<T> f) {
    return rt_->block_on(std::move(f));
  }

  std::shared_ptr<SqlitePersistence> open_store(const std::string& path) {
    return run(SqlitePersistence::open(path, rt_));
  }
  SqlitePersistence& store() {
    if (!p_) p_ = open_store(path_);
    return *p_;
  }
  void write(std::vector<cp::DocumentLogEntry> docs, std::vector<cp::PersistenceIndexEntry> rows,
             cp::ConflictStrategy rule = cp::ConflictStrategy::Error) {
    run(store().write(docs, rows, rule));
  }
  template <typename T>
  std::vector<T> all(cp::BoxStream<T> stream) {
    return run(collect_stream(std::move(stream)));
  }
  template <typename T>
  static runtime::Future<std::vector<T>> collect_stream(cp::BoxStream<T> stream) {
    co_return co_await cp::collect(*stream);
  }
  // The failure a run ends with ("" when it succeeds).
  template <typename T>
  std::string failure(runtime::Future<T> f) {
    try {
      run(std::move(f));
    } catch (const errors::Error& e) {
      return e.chain();
    }
    return "";
  }

  std::string dir_;
  std::string path_;
  std::shared_ptr<runtime::TestRuntime> rt_;
  std::shared_ptr<SqlitePersistence> p_;
};

}  // namespace quorva::sqlite::testing

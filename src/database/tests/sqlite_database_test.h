#pragma once
// The fixture of tests that run a whole `Database` over a SQLite file in a directory of their own:
// opened in `SetUp`, reopenable (a real reload: a new persistence and a fresh load of the file),
// with helpers that run operations on the test runtime and begin and commit transactions.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "common/identity/identity.h"
#include "common/runtime/runtime.h"
#include "database/database.h"
#include "database/tests/database_test_util.h"
#include "database/transaction.h"
#include "runtime/testing.h"
#include "sqlite/sqlite_persistence.h"
#include "sync_types/timestamp.h"

namespace quorva::database::testing {

class SqliteDatabaseTest : public ::testing::Test {
 protected:
  explicit SqliteDatabaseTest(uint64_t seed = 7) : seed_(seed) {}

  void SetUp() override { open(); }
  void TearDown() override {
    close();
    rt_.reset();
  }

  // What each load is given; a fixture overrides it to add, for example, a virtual mapping.
  virtual DatabaseOptions database_options() { return DatabaseOptions{}; }

  Database& open() {
    if (rt_ == nullptr) rt_ = runtime::TestRuntime::make(seed_);
    store_ = run(sqlite::SqlitePersistence::open(dir_.path() + "/db.sqlite3", rt_));
    db_.emplace(run(Database::load(store_, rt_, database_options())));
    return *db_;
  }
  void close() {
    if (db_.has_value()) run(db_->shutdown());
    db_.reset();
    store_.reset();
    if (rt_ != nullptr) rt_->run_until_idle();
  }
  void reopen() {
    close();
    open();
  }

  template <typename T>
  T run(runtime::Future<T> f) {
    return rt_->block_on(std::move(f));
  }
  // The error `f` fails with (the test fails when it succeeds).
  template <typename T>
  errors::Error run_error(runtime::Future<T> f) {
    try {
      (void)run(std::move(f));
    } catch (errors::Error& e) {
      return std::move(e);
    }
    ADD_FAILURE() << "expected an error";
    return errors::Error("no error");
  }

  Transaction begin(common::identity::Identity identity = common::identity::Identity::system()) {
    return run(db_->begin(std::move(identity)));
  }
  sync_types::Timestamp commit(Transaction tx) {
    return run(db_->commit_with_write_source(std::move(tx), "test"));
  }

  TempDir dir_;
  std::shared_ptr<runtime::TestRuntime> rt_;
  std::shared_ptr<sqlite::SqlitePersistence> store_;
  std::optional<Database> db_;

 private:
  uint64_t seed_;
};

}  // namespace quorva::database::testing

#pragma once
// The fixture of the search index worker tests on SQLite (or, where a test sets `driver_` in its
// constructor, another store) with the real engines, the in-process searcher (also the
// database's searcher) and a local directory store: a table of documents
// with a "body" text and a four-dimensional "embedding", its text index "search" and vector
// index "by_embedding", the workers' build arguments and readers of the indexes' states.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/search_index/text_index.h"
#include "common/search_index/vector_index.h"
#include "database/bootstrap_model/index.h"
#include "database/bootstrap_model/system_metadata.h"
#include "database/patch.h"
#include "database/tests/database_test_util.h"
#include "database/tests/retention_test_util.h"
#include "database/tests/store_process_test_util.h"
#include "runtime/prod.h"
#include "search/searcher/in_process.h"
#include "search_index_workers/flusher.h"
#include "storage/local.h"

namespace quorva::search_index_workers::testing {

namespace cbm = common::bootstrap_model;
namespace bm = database::bootstrap_model;
namespace si = common::search_index;
using value::QuorvaValue;

// On the production runtime: the searcher's fetches and the builds run on threads of their own,
// whose waits a manual clock would cut short.
class SearchWorkersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    searcher_ = search::searcher::InProcessSearcher::make(rt_);
    // The searcher answers the database's text and vector searches too.
    database::DatabaseOptions options;
    options.searcher = searcher_;
    options.vector_searcher = searcher_;
    persistence_ =
        run(database::testing::open_persistence(database::testing::new_store(driver_, dir_), rt_));
    db_.emplace(run(database::Database::load(persistence_, rt_, std::move(options))));
    storage_ = storage::LocalDirStorage::for_use_case(rt_, dir_.path() + "/storage",
                                                      storage::StorageUseCase::SearchIndexes);
    db_->set_search_storage(storage_);
    db_->start_search_and_vector_bootstrap();
    ASSERT_TRUE(run(database::testing::eventually(
        *rt_,
        [&] {
          const database::Snapshot s = db_->latest_snapshot();
          return !s.text_indexes.is_bootstrapping() && !s.vector_indexes.is_bootstrapping();
        },
        std::chrono::seconds(60))));
    // The compactors read the non-empty indexes, which needs the tables' counts.
    run(db_->finish_table_summary_bootstrap());
    run(database::testing::create_table(*db_, table_));
  }

  void TearDown() override {
    if (db_) run(db_->shutdown());
    db_.reset();
    persistence_.reset();
    searcher_.reset();
    storage_.reset();
  }

  template <typename T>
  T run(runtime::Future<T> f) {
    return rt_->block_on("test", std::move(f));
  }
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
  database::Transaction begin() { return run(db_->begin_system()); }
  sync_types::Timestamp commit(database::Transaction tx) {
    return run(db_->commit_with_write_source(std::move(tx), "test"));
  }

  BuildArgs args() const { return BuildArgs{rt_, storage_, searcher_, 50000}; }

  template <typename Kind>
  SearchFlusher<Kind> flusher(std::shared_ptr<SearchIndexMetadataWriter<Kind>> writer,
                              FlusherType type, uint64_t soft_limit, uint64_t piece_bytes) {
    return SearchFlusher<Kind>(FlusherParams{rt_, *db_, args(), soft_limit, piece_bytes},
                               std::move(writer), type);
  }

  static QuorvaValue embedding(int n) {
    std::vector<QuorvaValue> e = {QuorvaValue::float64(1), QuorvaValue::float64(n),
                                  QuorvaValue::float64(0), QuorvaValue::float64(0)};
    return QuorvaValue(value::QuorvaArray::try_from(std::move(e)));
  }
  static value::QuorvaObject doc(int n, const std::string& word) {
    value::FieldMap m;
    m.insert_or_assign(value::FieldName::from_str("body"),
                       QuorvaValue::string(word + " " + std::to_string(n)));
    m.insert_or_assign(value::FieldName::from_str("embedding"), embedding(n));
    return value::QuorvaObject::try_from(std::move(m));
  }
  value::ResolvedDocumentId insert(int n) {
    database::Transaction tx = begin();
    auto id = run(database::testing::insert_doc(tx, table_, doc(n, "word")));
    commit(std::move(tx));
    return id;
  }

  value::ResolvedDocumentId add_index(const std::string& name, cbm::IndexConfig config) {
    database::Transaction tx = begin();
    cbm::DeveloperIndexMetadata index{
        common::types::IndexName::create(value::TableName::from_str(table_), name),
        std::move(config)};
    auto id = run(bm::IndexModel(tx).add_application_index(value::TableNamespace::global(),
                                                           std::move(index)));
    commit(std::move(tx));
    return id;
  }
  value::ResolvedDocumentId add_text_index(bool staged) {
    return add_index("search", cbm::IndexConfig{cbm::IndexConfig::Text{
                                   si::TextIndexSpec{value::FieldPath::from_str("body"), {}},
                                   si::TextIndexState{si::TextIndexState::Backfilling{
                                       si::TextBackfillState{{}, std::nullopt, staged}}}}});
  }
  value::ResolvedDocumentId add_vector_index(bool staged = false) {
    return add_index(
        "by_embedding",
        cbm::IndexConfig{cbm::IndexConfig::Vector{
            si::VectorIndexSpec{
                si::VectorDimensions::try_from(4), value::FieldPath::from_str("embedding"), {}},
            si::VectorIndexState{si::VectorIndexState::Backfilling{
                si::VectorBackfillState{{}, std::nullopt, staged}}}}});
  }

  cbm::IndexConfig config(const value::ResolvedDocumentId& id) {
    database::Transaction tx = begin();
    return run(bm::IndexModel(tx).require_index_by_id(id))->config;
  }
  void set_config(const value::ResolvedDocumentId& id, const cbm::IndexConfig& c) {
    database::Transaction tx = begin();
    std::map<value::FieldName, common::types::MaybeValue> fields;
    fields.emplace(value::FieldName::from_str("config"), common::types::MaybeValue(c.to_value()));
    (void)run(bm::SystemMetadataModel(tx, value::TableNamespace::global())
                  .patch(id, database::PatchValue::from_map(std::move(fields))));
    commit(std::move(tx));
  }

  // A push's commits, for the metadata writer's hooks: the index's `staged` set to false, and
  // the index enabled.
  runtime::Future<void> unstage(value::ResolvedDocumentId id) {
    database::Transaction tx = co_await db_->begin_system();
    const cbm::IndexConfig now = (co_await bm::IndexModel(tx).require_index_by_id(id))->config;
    std::map<value::FieldName, common::types::MaybeValue> fields;
    fields.emplace(value::FieldName::from_str("config"),
                   common::types::MaybeValue(bm::with_staged(now, false).to_value()));
    (void)co_await bm::SystemMetadataModel(tx, value::TableNamespace::global())
        .patch(id, database::PatchValue::from_map(std::move(fields)));
    const char* source = "test";
    (void)co_await db_->commit_with_write_source(std::move(tx), source);
  }
  runtime::Future<void> enable(value::ResolvedDocumentId id) {
    database::Transaction tx = co_await db_->begin_system();
    const bm::ParsedTabletIndex record = co_await bm::IndexModel(tx).require_index_by_id(id);
    co_await bm::IndexModel(tx).enable_index(*record);
    const char* source = "test";
    (void)co_await db_->commit_with_write_source(std::move(tx), source);
  }

  template <typename Kind>
  typename Kind::Config state(const value::ResolvedDocumentId& id) {
    return Kind::extract_metadata(config(id));
  }
  template <typename Kind>
  uint64_t non_deleted(const value::ResolvedDocumentId& id) {
    uint64_t total = 0;
    for (const auto& s : state<Kind>(id).on_disk_state.segments()) {
      total += Kind::non_deleted(segment_statistics(s));
    }
    return total;
  }
  template <typename Kind>
  bool backfilled(const value::ResolvedDocumentId& id) {
    using S = SearchOnDiskState<typename Kind::Segment>;
    return std::holds_alternative<typename S::Backfilled>(state<Kind>(id).on_disk_state.v);
  }

  database::testing::Driver driver_ = database::testing::Driver::Sqlite;
  database::testing::TempDir dir_;
  std::shared_ptr<runtime::ProdRuntime> rt_ = database::testing::prod_runtime();
  common::persistence::PersistencePtr persistence_;
  std::optional<database::Database> db_;
  storage::StoragePtr storage_;
  std::shared_ptr<search::searcher::InProcessSearcher> searcher_;
  std::string table_ = "messages";
};

// The fixture on the store the test's parameter names; `kEachStore` and `store_name` instantiate
// a suite of it, one ctest entry per store filtering on the name.
class SearchWorkersStoreTest : public SearchWorkersTest,
                               public ::testing::WithParamInterface<database::testing::Driver> {
 protected:
  SearchWorkersStoreTest() { driver_ = GetParam(); }
};
inline const auto kEachStore =
    ::testing::Values(database::testing::Driver::Sqlite, database::testing::Driver::Postgres);
inline std::string store_name(const ::testing::TestParamInfo<database::testing::Driver>& info) {
  return database::testing::driver_name(info.param);
}

// The cosine similarity the vector indexes score with, in double precision.
inline double cosine(const std::vector<float>& a, const std::vector<float>& b) {
  double dot = 0, na = 0, nb = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    dot += double(a[i]) * b[i];
    na += double(a[i]) * a[i];
    nb += double(b[i]) * b[i];
  }
  return dot / std::sqrt(na * nb);
}

}  // namespace quorva::search_index_workers::testing

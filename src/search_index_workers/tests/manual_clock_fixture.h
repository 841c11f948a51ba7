#pragma once
// The fixture of the search index worker tests on the test runtime's manual clock: a database on
// SQLite with a local directory store for search files, its search index bootstrap finished, and
// helpers that add text and vector indexes and move them to a snapshot as the workers and a push
// would (without building segments).
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "common/search_index/text_index.h"
#include "common/search_index/vector_index.h"
#include "database/bootstrap_model/index.h"
#include "database/bootstrap_model/system_metadata.h"
#include "database/patch.h"
#include "database/tests/retention_test_util.h"
#include "database/tests/sqlite_database_test.h"
#include "storage/local.h"

namespace quorva::search_index_workers::testing {

namespace cbm = common::bootstrap_model;
namespace bm = database::bootstrap_model;
namespace si = common::search_index;
using sync_types::Timestamp;

class ManualClockWorkersTest : public database::testing::SqliteDatabaseTest {
 protected:
  void SetUp() override {
    SqliteDatabaseTest::SetUp();
    db_->set_search_storage(storage::LocalDirStorage::for_use_case(
        rt_, dir_.path() + "/storage", storage::StorageUseCase::SearchIndexes));
    db_->start_search_and_vector_bootstrap();
    ASSERT_TRUE(run(database::testing::eventually(
        *rt_, [&] { return !db_->latest_snapshot().text_indexes.is_bootstrapping(); },
        std::chrono::seconds(60))));
  }

  value::ResolvedDocumentId add_index(const std::string& table, const std::string& name,
                                      cbm::IndexConfig config) {
    database::Transaction tx = begin();
    cbm::DeveloperIndexMetadata index{
        common::types::IndexName::create(value::TableName::from_str(table), name),
        std::move(config)};
    auto id = run(bm::IndexModel(tx).add_application_index(value::TableNamespace::global(),
                                                           std::move(index)));
    commit(std::move(tx));
    return id;
  }

  void set_config(const value::ResolvedDocumentId& id, cbm::IndexConfig config) {
    database::Transaction tx = begin();
    std::map<value::FieldName, common::types::MaybeValue> fields;
    fields.emplace(value::FieldName::from_str("config"),
                   common::types::MaybeValue(config.to_value()));
    (void)run(bm::SystemMetadataModel(tx, value::TableNamespace::global())
                  .patch(id, database::PatchValue::from_map(std::move(fields))));
    commit(std::move(tx));
  }

  static si::TextIndexSpec text_spec() {
    return si::TextIndexSpec{value::FieldPath::from_str("body"), {}};
  }
  static cbm::IndexConfig text_backfilling() {
    return cbm::IndexConfig{
        cbm::IndexConfig::Text{text_spec(), si::TextIndexState{si::TextIndexState::Backfilling{
                                                si::TextBackfillState{{}, std::nullopt, false}}}}};
  }
  // Backfilled, then enabled, as the index workers and a push move an index.
  void snapshot_text(const value::ResolvedDocumentId& id, Timestamp ts,
                     si::TextSnapshotVersion version) {
    si::TextIndexSnapshot snapshot{si::TextIndexSnapshotData::multi_segment({}), ts, version};
    set_config(
        id, cbm::IndexConfig{cbm::IndexConfig::Text{
                text_spec(), si::TextIndexState{si::TextIndexState::Backfilled{snapshot, false}}}});
    set_config(id,
               cbm::IndexConfig{cbm::IndexConfig::Text{
                   text_spec(), si::TextIndexState{si::TextIndexState::SnapshottedAt{snapshot}}}});
  }

  void snapshot_vector(const value::ResolvedDocumentId& id, Timestamp ts) {
    const si::VectorIndexSnapshot snapshot{si::VectorIndexSnapshotData::multi_segment({}), ts};
    set_config(id, cbm::IndexConfig{cbm::IndexConfig::Vector{
                       vector_spec(),
                       si::VectorIndexState{si::VectorIndexState::Backfilled{snapshot, false}}}});
    set_config(id, cbm::IndexConfig{cbm::IndexConfig::Vector{
                       vector_spec(),
                       si::VectorIndexState{si::VectorIndexState::SnapshottedAt{snapshot}}}});
  }
  static si::VectorIndexSpec vector_spec() {
    return si::VectorIndexSpec{
        si::VectorDimensions::try_from(4), value::FieldPath::from_str("embedding"), {}};
  }

  value::ResolvedDocumentId insert_body(const std::string& table, const std::string& body) {
    database::Transaction tx = begin();
    value::FieldMap m;
    m.insert_or_assign(value::FieldName::from_str("body"), value::QuorvaValue::string(body));
    auto id =
        run(database::testing::insert_doc(tx, table, value::QuorvaObject::try_from(std::move(m))));
    commit(std::move(tx));
    return id;
  }
};

}  // namespace quorva::search_index_workers::testing

#pragma once
// A small deployment for the snapshot tests, kept the way the database keeps one: every table's
// tablet id is the internal id of its `_tables` record, every index has an `_index` record, and
// commits go to a SQLite store in a temporary directory with the index rows that
// `Snapshot::update` computes.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/bootstrap_model/components/component_metadata.h"
#include "common/bootstrap_model/index_config.h"
#include "common/bootstrap_model/index_metadata.h"
#include "common/bootstrap_model/schema_metadata.h"
#include "common/bootstrap_model/table_metadata.h"
#include "common/persistence/repeatable.h"
#include "database/snapshot.h"
#include "database/snapshot_loader.h"
#include "indexing/tests/test_util.h"
#include "runtime/testing.h"
#include "sqlite/sqlite_persistence.h"

namespace quorva::database::testing {

namespace bm = common::bootstrap_model;
namespace cp = common::persistence;
using common::document::CreationTime;
using common::document::ResolvedDocument;

inline value::TabletId tablet_id(uint8_t n) {
  value::TabletId t;
  t.bytes.fill(0);
  t.bytes[0] = n;
  return t;
}

inline value::InternalId internal_id(uint8_t table, uint32_t n) {
  std::array<uint8_t, 16> b{};
  b[0] = table;
  b[14] = static_cast<uint8_t>(n >> 8);
  b[15] = static_cast<uint8_t>(n);
  return value::InternalId(b);
}

inline bm::IndexConfig database_index(std::vector<std::string> fields) {
  std::vector<value::FieldPath> paths;
  for (const auto& f : fields) paths.push_back(value::FieldPath::from_str(f));
  return {bm::IndexConfig::Database{
      bm::DatabaseIndexSpec{common::types::IndexedFields(std::move(paths))},
      bm::DatabaseIndexState::enabled(), std::nullopt}};
}

// The tables of the global namespace at the start: the bootstrap tables the snapshot reads and a
// user table.
struct World {
  const value::TabletId tables = tablet_id(1);
  const value::TabletId index = tablet_id(2);
  const value::TabletId schemas = tablet_id(3);
  const value::TabletId components = tablet_id(4);
  const value::TabletId users = tablet_id(0x10);
  // Created by the tests.
  const value::TabletId posts = tablet_id(0x11);

  std::map<value::TabletId, uint32_t> numbers = {{tables, 513},     {index, 514},   {schemas, 532},
                                                 {components, 544}, {users, 10001}, {posts, 10002}};
  uint32_t next_index = 1;

  value::TableNumber number(const value::TabletId& t) const {
    return value::TableNumber::try_from(numbers.at(t));
  }
  BootstrapGlobals globals() const {
    return {common::types::IndexId(internal_id(2, 1)), tables,
            common::types::IndexId(internal_id(2, 2)), index};
  }

  // The `_tables` record of `t`.
  ResolvedDocument table_doc(const value::TabletId& t, std::string_view name,
                             bm::TableState state = bm::TableState::Active) const {
    value::ResolvedDocumentId id{
        tables, value::DeveloperDocumentId(number(tables), value::InternalId(t.bytes))};
    return ResolvedDocument::make(id, CreationTime::try_from(1000.0),
                                  bm::TableMetadata{value::TableName::from_str(name), number(t),
                                                    state, value::TableNamespace::global()}
                                      .to_object());
  }

  // The `_index` record of the next index.
  ResolvedDocument index_doc(const value::TabletId& t, std::string_view descriptor,
                             bm::IndexConfig config) {
    auto name = common::types::IndexDescriptor::is_reserved_text(descriptor)
                    ? common::types::TabletIndexName::create_reserved(t, descriptor)
                    : common::types::TabletIndexName::create(t, descriptor);
    bm::TabletIndexMetadata md{std::move(name), std::move(config)};
    uint32_t n = next_index++;
    value::ResolvedDocumentId id{index,
                                 value::DeveloperDocumentId(number(index), internal_id(2, n))};
    return ResolvedDocument::make(id, CreationTime::try_from(1000.0 + n), md.to_object());
  }

  ResolvedDocument doc(const value::TabletId& t, uint32_t n, value::QuorvaObject object) const {
    value::ResolvedDocumentId id{t,
                                 value::DeveloperDocumentId(number(t), internal_id(t.bytes[0], n))};
    return ResolvedDocument::make(id, CreationTime::try_from(2000.0 + n), std::move(object));
  }

  ResolvedDocument schema_doc(uint32_t n, bm::SchemaState state, std::string text) const {
    return doc(schemas, n, bm::SchemaMetadata{std::move(state), std::move(text)}.to_object());
  }

  ResolvedDocument app_doc(uint32_t n) const {
    common::components::ComponentMetadata md{
        value::DeveloperDocumentId(value::TableNumber::try_from(543), internal_id(5, 1)),
        common::components::ComponentType{common::components::ComponentType::App{}},
        common::components::ComponentState::Active, std::nullopt};
    return doc(components, n, md.to_object());
  }

  // Everything that exists at the first commit: the table records, their `by_id` indexes (the
  // first two being the `by_id` indexes of `_tables` and `_index`), `_schemas.by_state`, one
  // active schema and the root component.
  std::vector<ResolvedDocument> initial_documents() {
    std::vector<ResolvedDocument> docs;
    docs.push_back(index_doc(tables, "by_id", database_index({})));
    docs.push_back(index_doc(index, "by_id", database_index({})));
    docs.push_back(index_doc(schemas, "by_id", database_index({})));
    docs.push_back(index_doc(schemas, "by_state", database_index({"state"})));
    docs.push_back(index_doc(components, "by_id", database_index({})));
    docs.push_back(index_doc(users, "by_id", database_index({})));
    docs.push_back(table_doc(tables, "_tables"));
    docs.push_back(table_doc(index, "_index"));
    docs.push_back(table_doc(schemas, "_schemas"));
    docs.push_back(table_doc(components, "_components"));
    docs.push_back(table_doc(users, "users"));
    docs.push_back(schema_doc(1, bm::SchemaState::active(), R"({"tables":[]})"));
    docs.push_back(app_doc(1));
    return docs;
  }
};

// A SQLite store on the deterministic test runtime, written as the committer writes.
class Store : public indexing::testing::Store {
 public:
  // Writes one document update at `ts` with the index rows `Snapshot::update` computed for it.
  void write(const DocumentUpdate& update, const SnapshotUpdateResult& result, uint64_t ts) {
    indexing::testing::Store::write(ts, {{update.id, update.new_document, result.index_updates}});
  }

  // Writes documents at `ts` with the index rows of `registry` (a store's first commit).
  void write_initial(const indexing::IndexRegistry& registry,
                     const std::vector<ResolvedDocument>& documents, uint64_t ts) {
    std::vector<Revision> revisions;
    for (const auto& d : documents) {
      revisions.push_back({d.id(), d, registry.index_updates(nullptr, &d)});
    }
    indexing::testing::Store::write(ts, revisions);
  }

  Snapshot load(uint64_t ts, const BootstrapGlobals& globals) {
    auto at = RepeatableTimestamp::new_validated(Timestamp::from_u64(ts));
    cp::RepeatablePersistence repeatable(reader(), at,
                                         std::make_shared<cp::NoopRetentionValidator>());
    return run(load_snapshot(repeatable, at, globals));
  }
};

// A store holding the world's initial documents at timestamp 1, with the bootstrap globals.
inline void seed(Store& store, World& world) {
  std::vector<ResolvedDocument> docs = world.initial_documents();
  value::TableMapping mapping;
  for (const auto& d : docs) {
    if (d.id().tablet_id != world.tables) continue;
    auto md = bm::TableMetadata::try_from_object(d.value());
    mapping.insert(value::TabletId{d.id().developer_id.internal_id().bytes()}, md.table_namespace,
                   md.number, md.name);
  }
  std::vector<common::document::PackedDocument> index_docs;
  for (const auto& d : docs) {
    if (d.id().tablet_id == world.index) {
      index_docs.push_back(common::document::PackedDocument::pack(d));
    }
  }
  auto registry = indexing::IndexRegistry::bootstrap(mapping, index_docs);
  store.write_initial(registry, docs, 1);
  store.run(write_bootstrap_globals(store.persistence(), world.globals()));
}

// `update` applied to the snapshot and written to the store at `ts`.
inline SnapshotUpdateResult commit(Store& store, Snapshot& snapshot, const DocumentUpdate& update,
                                   uint64_t ts) {
  SnapshotUpdateResult result = snapshot.update(update, Timestamp::from_u64(ts));
  store.write(update, result, ts);
  return result;
}

inline DocumentUpdate insert(const ResolvedDocument& d) { return {d.id(), std::nullopt, d}; }
inline DocumentUpdate remove(const ResolvedDocument& d) { return {d.id(), d, std::nullopt}; }
inline DocumentUpdate replace(const ResolvedDocument& old_doc, const ResolvedDocument& new_doc) {
  return {new_doc.id(), old_doc, new_doc};
}

}  // namespace quorva::database::testing

#pragma once
// A small deployment for the index layer's tests: a table mapping with the indexes table and a few
// tables, index documents of every kind and state, and user documents.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/bootstrap_model/index_config.h"
#include "common/bootstrap_model/index_metadata.h"
#include "common/document/packed_document.h"
#include "common/document/resolved_document.h"
#include "common/persistence/repeatable.h"
#include "errors/testing.h"
#include "indexing/index_registry.h"
#include "runtime/testing.h"
#include "sqlite/sqlite_persistence.h"
#include "value/table_mapping.h"
#include "value/value.h"

namespace quorva::indexing::testing {

namespace si = common::search_index;
using bootstrap_model::DatabaseIndexState;
using document::ResolvedDocument;
using errors::testing::catch_error;
using errors::testing::Caught;
using value::QuorvaValue;

inline value::TabletId tablet(uint8_t n) {
  value::TabletId t;
  t.bytes.fill(0);
  t.bytes[0] = n;
  return t;
}

inline value::InternalId internal(uint8_t table, uint32_t n) {
  std::array<uint8_t, 16> b{};
  b[0] = table;
  b[12] = static_cast<uint8_t>(n >> 24);
  b[13] = static_cast<uint8_t>(n >> 16);
  b[14] = static_cast<uint8_t>(n >> 8);
  b[15] = static_cast<uint8_t>(n);
  return value::InternalId(b);
}

inline value::FieldPath path(std::string_view text) { return value::FieldPath::from_str(text); }

inline value::QuorvaObject obj(std::vector<std::pair<std::string_view, QuorvaValue>> fields) {
  value::FieldMap m;
  for (auto& [k, v] : fields) m.insert_or_assign(value::FieldName::from_str(k), std::move(v));
  return value::QuorvaObject::try_from(std::move(m));
}

// Tablets 1 (`_index`, number 1), 2 (`users`, number 2), 3 (`messages`, number 3) in the global
// namespace.
struct Tables {
  value::TabletId index = tablet(1);
  value::TabletId users = tablet(2);
  value::TabletId messages = tablet(3);
  value::TableMapping mapping;

  Tables() {
    mapping.insert(index, value::TableNamespace::global(), value::TableNumber::try_from(1),
                   value::TableName::from_str("_index"));
    mapping.insert(users, value::TableNamespace::global(), value::TableNumber::try_from(2),
                   value::TableName::from_str("users"));
    mapping.insert(messages, value::TableNamespace::global(), value::TableNumber::try_from(3),
                   value::TableName::from_str("messages"));
  }

  value::TableNumber number(const value::TabletId& t) const { return mapping.tablet_number(t); }
  value::TableName name(const value::TabletId& t) const { return mapping.tablet_name(t); }
};

inline IndexConfig db_config(std::vector<std::string> fields,
                             DatabaseIndexState state = DatabaseIndexState::enabled()) {
  std::vector<value::FieldPath> paths;
  for (const auto& f : fields) paths.push_back(path(f));
  return {IndexConfig::Database{
      bootstrap_model::DatabaseIndexSpec{types::IndexedFields(std::move(paths))}, state,
      std::nullopt}};
}
inline DatabaseIndexState backfilling(bool staged = false) {
  return DatabaseIndexState::backfilling({sync_types::Timestamp::min(), false, staged});
}
inline DatabaseIndexState backfilled(bool staged = false) {
  return DatabaseIndexState::backfilled(staged);
}

inline si::TextIndexSnapshot text_snapshot() {
  return {si::TextIndexSnapshotData::multi_segment({}), sync_types::Timestamp::from_u64(100),
          si::TextSnapshotVersion::V2UseStringIds};
}
inline IndexConfig text_config(bool enabled, std::string_view search = "body",
                               std::vector<std::string> filters = {"channel"}) {
  si::TextIndexSpec spec{path(search), {}};
  for (const auto& f : filters) spec.filter_fields.insert(path(f));
  si::TextIndexState state =
      enabled ? si::TextIndexState{si::TextIndexState::SnapshottedAt{text_snapshot()}}
              : si::TextIndexState{si::TextIndexState::Backfilling{
                    si::TextBackfillState{{}, std::nullopt, false}}};
  return {IndexConfig::Text{std::move(spec), std::move(state)}};
}
inline IndexConfig vector_config(bool enabled) {
  si::VectorIndexSpec spec{si::VectorDimensions::try_from(4), path("embedding"), {}};
  si::VectorIndexState state = enabled ? si::VectorIndexState{si::VectorIndexState::SnapshottedAt{
                                             {si::VectorIndexSnapshotData::multi_segment({}),
                                              sync_types::Timestamp::from_u64(100)}}}
                                       : si::VectorIndexState{si::VectorIndexState::Backfilling{
                                             si::VectorBackfillState{{}, std::nullopt, false}}};
  return {IndexConfig::Vector{std::move(spec), std::move(state)}};
}

// The document of index number `n` in `_index`.
inline ResolvedDocument index_doc(const Tables& t, uint32_t n, const value::TabletId& table,
                                  std::string_view descriptor, IndexConfig config) {
  types::TabletIndexName name = types::IndexDescriptor::is_reserved_text(descriptor)
                                    ? types::TabletIndexName::create_reserved(table, descriptor)
                                    : types::TabletIndexName::create(table, descriptor);
  bootstrap_model::TabletIndexMetadata md{std::move(name), std::move(config)};
  value::ResolvedDocumentId id{t.index,
                               value::DeveloperDocumentId(t.number(t.index), internal(1, n))};
  return ResolvedDocument::make(id, document::CreationTime::try_from(1000.0 + n), md.to_object());
}

inline IndexId index_id(uint32_t n) { return IndexId(internal(1, n)); }

// A user document number `n` of `table`.
inline ResolvedDocument user_doc(const Tables& t, const value::TabletId& table, uint32_t n,
                                 value::QuorvaObject fields) {
  value::ResolvedDocumentId id{
      table, value::DeveloperDocumentId(t.number(table), internal(table.bytes[0], n))};
  return ResolvedDocument::make(id, document::CreationTime::try_from(2000.0 + n),
                                std::move(fields));
}

// The standard catalogue: the meta index (1), `users.by_id` (2), `users.by_creation_time` (3),
// `users.by_name` on ["name"] (4), `messages.by_id` (5).
inline std::vector<ResolvedDocument> standard_index_docs(const Tables& t) {
  return {
      index_doc(t, 1, t.index, "by_id", db_config({})),
      index_doc(t, 2, t.users, "by_id", db_config({})),
      index_doc(t, 3, t.users, "by_creation_time", db_config({"_creationTime"})),
      index_doc(t, 4, t.users, "by_name", db_config({"name"})),
      index_doc(t, 5, t.messages, "by_id", db_config({})),
  };
}

inline IndexRegistry bootstrap_from(const Tables& t, const std::vector<ResolvedDocument>& docs) {
  std::vector<document::PackedDocument> packed;
  for (const auto& d : docs) packed.push_back(document::PackedDocument::pack(d));
  return IndexRegistry::bootstrap(t.mapping, packed);
}

inline types::IndexName printable(std::string_view table, std::string_view descriptor) {
  return types::IndexName::from_str(std::string(table) + "." + std::string(descriptor));
}

// A SQLite store in a fresh temporary directory on the deterministic test runtime, written the way
// the committer writes: each document revision with its index rows, its previous revision's
// timestamp the one this store last wrote for the document.
class Store {
 public:
  using Timestamp = sync_types::Timestamp;

  Store() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "quorva-indexing-XXXXXX").string();
    EXPECT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    rt_ = runtime::TestRuntime::make();
    p_ = run(sqlite::SqlitePersistence::open(dir_ + "/db.sqlite3", rt_));
  }
  ~Store() {
    p_.reset();
    rt_->run_until_idle();
    rt_.reset();
    std::filesystem::remove_all(dir_);
  }

  template <typename T>
  T run(runtime::Future<T> f) {
    return rt_->block_on(std::move(f));
  }
  runtime::TestRuntime& rt() { return *rt_; }
  common::persistence::Persistence& persistence() { return *p_; }
  common::persistence::PersistenceReaderPtr reader() { return p_->reader(); }

  // One revision of a document (none: its deletion) and the index rows it changes.
  struct Revision {
    value::ResolvedDocumentId id;
    std::optional<ResolvedDocument> document;
    std::vector<common::persistence::DatabaseIndexUpdate> index_updates;
  };
  // Writes the revisions at `ts`, in one write.
  void write(uint64_t ts, const std::vector<Revision>& revisions) {
    namespace cp = common::persistence;
    Timestamp at = Timestamp::from_u64(ts);
    std::vector<cp::DocumentLogEntry> docs;
    std::vector<cp::PersistenceIndexEntry> rows;
    for (const Revision& r : revisions) {
      std::optional<Timestamp> prev;
      if (auto it = last_ts_.find(r.id); it != last_ts_.end()) prev = it->second;
      docs.push_back(cp::DocumentLogEntry{at, r.id.internal_document_id(), r.document, prev});
      for (const auto& u : r.index_updates) {
        rows.push_back(cp::PersistenceIndexEntry::from_index_update(at, u));
      }
      last_ts_.insert_or_assign(r.id, at);
    }
    run(p_->write(docs, rows, cp::ConflictStrategy::Error));
  }

  // Commits one write at `ts`: the document revision (none for a deletion) and its index rows.
  void commit(const IndexRegistry& registry, uint64_t ts, const ResolvedDocument* old_doc,
              const ResolvedDocument* new_doc) {
    const ResolvedDocument& any = new_doc != nullptr ? *new_doc : *old_doc;
    write(ts, {Revision{any.id(),
                        new_doc != nullptr ? std::optional<ResolvedDocument>(*new_doc) : std::nullopt,
                        registry.index_updates(old_doc, new_doc)}});
  }

  // Index rows alone (what an index backfill writes).
  void write_rows(std::vector<common::persistence::PersistenceIndexEntry> rows) {
    std::vector<common::persistence::DocumentLogEntry> none;
    run(p_->write(none, rows, common::persistence::ConflictStrategy::Error));
  }

  common::persistence::PersistenceSnapshot snapshot(uint64_t ts) {
    return common::persistence::PersistenceSnapshot(
        reader(), types::RepeatableTimestamp::new_validated(Timestamp::from_u64(ts)),
        std::make_shared<common::persistence::NoopRetentionValidator>());
  }

 private:
  std::string dir_;
  std::shared_ptr<runtime::TestRuntime> rt_;
  std::shared_ptr<sqlite::SqlitePersistence> p_;
  std::map<value::ResolvedDocumentId, Timestamp> last_ts_;
};

}  // namespace quorva::indexing::testing

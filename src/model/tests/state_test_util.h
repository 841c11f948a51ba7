#pragma once
// A whole database over a SQLite file for the deployment-state model tests: transactions begun
// and committed for real, and the state tables created with their own indexes the way start-up
// creates them (enabled, since the table is new).
#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/bootstrap_model/index_metadata.h"
#include "common/document/packed_document.h"
#include "common/document/parsed_document.h"
#include "common/document/resolved_document.h"
#include "database/bootstrap_model/index.h"
#include "database/bootstrap_model/schema.h"
#include "database/bootstrap_model/system_metadata.h"
#include "database/bootstrap_model/system_table_models.h"
#include "database/database.h"
#include "database/system_query/system_table.h"
#include "database/system_tables.h"
#include "model/tests/model_test_util.h"
#include "errors/error_metadata.h"
#include "runtime/testing.h"
#include "sqlite/sqlite_persistence.h"
#include "value/value.h"

namespace quorva::model::testing {

inline const value::TableNamespace kGlobal = value::TableNamespace::global();

inline std::optional<std::string> tag_of(const errors::Error& e) {
  if (const auto* md = e.find<errors::ErrorMetadata>()) return md->short_msg.str();
  return std::nullopt;
}

// Builds an object from (name, value) pairs.
inline value::QuorvaObject obj(std::vector<std::pair<std::string, value::QuorvaValue>> fields) {
  value::FieldMap m;
  for (auto& [k, v] : fields) m.insert_or_assign(value::FieldName::from_str(k), std::move(v));
  return value::QuorvaObject::try_from(std::move(m));
}
inline value::QuorvaValue str(std::string s) { return value::QuorvaValue::string(std::move(s)); }
inline value::QuorvaValue i64(int64_t v) { return value::QuorvaValue::int64(v); }

// A stored document of `o` (any table; the readers under test do not look at the id).
inline common::document::ResolvedDocument doc_of(value::QuorvaObject o) {
  std::array<uint8_t, 16> b{};
  b[15] = 1;
  value::ResolvedDocumentId id{
      value::TabletId{},
      value::DeveloperDocumentId(value::TableNumber::try_from(600), value::InternalId(b))};
  return common::document::ResolvedDocument::make(
      id, common::document::CreationTime::try_from(1000.0), std::move(o));
}

// What reading `o` as a stored `R` gives: the record, or the root message of the failure. The
// object and the packed form of one document must agree; the object form names the document.
template <typename R>
struct ReadOutcome {
  std::optional<R> record;
  std::string error;
};
template <typename R>
ReadOutcome<R> read_stored(value::QuorvaObject o) {
  common::document::ResolvedDocument doc = doc_of(std::move(o));
  ReadOutcome<R> owned;
  ReadOutcome<R> packed;
  try {
    owned.record =
        common::document::parse_document<R>(common::document::ResolvedDocument(doc)).into_value();
  } catch (errors::Error& e) {
    owned.error = e.root().display();
    EXPECT_EQ(e.display(), "Failed to parse document id: " + doc.id().display());
  }
  try {
    packed.record = common::document::parse_document<R>(common::document::PackedDocument::pack(doc))
                        .into_value();
  } catch (errors::Error& e) {
    packed.error = e.root().display();
  }
  EXPECT_EQ(owned.error, packed.error);
  EXPECT_EQ(owned.record, packed.record);
  return owned;
}

class StateDb : public ModelDatabaseTest {
 protected:
  // Inserts a raw row (any object) into the system table `T`, in `tx`.
  template <database::SystemTable T>
  value::ResolvedDocumentId insert_raw(database::Transaction& tx, value::QuorvaObject o) {
    return run(database::bootstrap_model::SystemMetadataModel(tx, kGlobal)
                   .insert(T::table_name(), std::move(o)));
  }
  // The same in a transaction of its own, committed.
  template <database::SystemTable T>
  value::ResolvedDocumentId insert_committed(value::QuorvaObject o) {
    database::Transaction tx = begin();
    value::ResolvedDocumentId id = insert_raw<T>(tx, std::move(o));
    commit(std::move(tx));
    return id;
  }

  // Has the database keep `T`'s indexes in memory, so reads take the in-memory path.
  template <database::SystemTable T>
  void load_in_memory() {
    run(db_->load_indexes_into_memory(std::set<value::TableName>{T::table_name()}));
  }
};

}  // namespace quorva::model::testing

#pragma once
// Helpers for tests that run a whole `Database` over a SQLite file: creating a user table and
// writing and reading documents of it inside a transaction.
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "common/document/pending_document.h"
#include "common/document/resolved_document.h"
#include "common/runtime/runtime.h"
#include "database/bootstrap_model/table.h"
#include "database/database.h"
#include "database/transaction.h"
#include "value/pending_value.h"
#include "value/table_mapping.h"
#include "value/value.h"

namespace quorva::database::testing {

inline value::QuorvaObject int_object(
    std::initializer_list<std::pair<std::string, int64_t>> fields) {
  value::FieldMap m;
  for (const auto& [k, v] : fields) {
    m.insert_or_assign(value::FieldName::from_str(k), value::QuorvaValue::int64(v));
  }
  return value::QuorvaObject::try_from(std::move(m));
}

inline int64_t int_field(const common::document::ResolvedDocument& doc, std::string_view name) {
  const value::QuorvaValue* v = doc.value().get(name);
  if (v == nullptr || !v->as_int64().has_value()) return -1;
  return *v->as_int64();
}

// Creates the user table `name` in the global namespace and commits.
inline runtime::Future<void> create_table(Database db, std::string name) {
  Transaction tx = co_await db.begin_system();
  co_await bootstrap_model::TableModel(tx).insert_table_metadata(value::TableNamespace::global(),
                                                                 value::TableName::from_str(name));
  const char* source = "create_table";  // g++ 12 cannot pass a literal array into co_await
  co_await db.commit_with_write_source(std::move(tx), source);
}

// Inserts a new document into user table `table` with a fresh id.
inline runtime::Future<value::ResolvedDocumentId> insert_doc(Transaction& tx, std::string table,
                                                             value::QuorvaObject object) {
  const value::TabletIdAndTableNumber tablet = tx.table_mapping()
                                                   .namespace_view(value::TableNamespace::global())
                                                   .id(value::TableName::from_str(table));
  value::ResolvedDocumentId id = tx.id_generator().generate_resolved(tablet);
  common::document::CreationTime creation_time = tx.take_next_creation_time();
  co_return co_await tx.insert_pending_document(common::document::PendingDocument::make(
      id, creation_time, value::PendingValue(value::QuorvaValue(std::move(object)))));
}

// The current version of the document, failing when it does not exist.
inline runtime::Future<common::document::ResolvedDocument> must_get(Transaction& tx,
                                                                    value::ResolvedDocumentId id) {
  std::optional<common::document::ResolvedDocument> doc = co_await tx.get(id);
  if (!doc.has_value()) throw errors::Error("document " + id.display() + " does not exist");
  co_return std::move(*doc);
}

// A fresh directory under the temp directory, removed by the destructor.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "quorva-db-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) throw errors::Error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace quorva::database::testing

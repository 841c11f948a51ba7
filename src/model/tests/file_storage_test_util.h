#pragma once
// A whole database on SQLite with `_file_storage` tables (the root's, and any component's on
// request) and the `_storage` virtual mapping, for the stored-file tests.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "common/identity/identity.h"
#include "database/bootstrap_model/index.h"
#include "database/bootstrap_model/system_metadata.h"
#include "database/bootstrap_model/system_table_models.h"
#include "database/database.h"
#include "database/system_tables.h"
#include "model/tests/model_test_util.h"
#include "database/transaction.h"
#include "model/file_storage/file_storage.h"
#include "runtime/testing.h"
#include "sqlite/sqlite_persistence.h"

namespace quorva::model::file_storage::testing {

inline value::TableNamespace component_ns(uint8_t n) {
  std::array<uint8_t, 16> b{};
  b[0] = 0xC0;
  b[15] = n;
  return value::TableNamespace::by_component(common::components::ComponentId::child(544, b));
}

inline common::types::StorageUuid uuid(uint8_t n) {
  common::types::StorageUuid::Bytes b{};
  b[0] = 0x5A;
  b[15] = n;
  return common::types::StorageUuid(b);
}

inline FileStorageEntry entry(uint8_t n, int64_t size,
                              std::optional<std::string> content_type = "text/plain") {
  return FileStorageEntry{uuid(n), common::types::ObjectKey::try_from("files/" + std::to_string(n)),
                          value::Sha256::hash("file " + std::to_string(n)), size,
                          std::move(content_type)};
}

class FileStorageDatabase : public model::testing::ModelDatabaseTest {
 protected:
  FileStorageDatabase() : ModelDatabaseTest(5) {}
  void SetUp() override {
    ModelDatabaseTest::SetUp();
    create_file_storage(value::TableNamespace::global());
  }
  database::DatabaseOptions database_options() override {
    database::DatabaseOptions options;
    options.virtual_system_mapping.add_table(FileStorageTable::table_name(),
                                             *FileStorageTable::virtual_table());
    return options;
  }

  // `_file_storage` with its `by_storage_id` index in `ns`.
  void create_file_storage(value::TableNamespace ns) { create_table<FileStorageTable>(std::move(ns)); }

  // Inserts the object into `_file_storage` of `ns` in `tx`.
  value::ResolvedDocumentId insert(database::Transaction& tx, value::QuorvaObject object,
                                   value::TableNamespace ns = value::TableNamespace::global()) {
    return run(database::bootstrap_model::SystemMetadataModel(tx, std::move(ns))
                   .insert_metadata(FileStorageTable::table_name(), std::move(object)));
  }
  value::ResolvedDocumentId store(const FileStorageEntry& e,
                                  value::TableNamespace ns = value::TableNamespace::global()) {
    database::Transaction tx = begin();
    value::ResolvedDocumentId id = insert(tx, e.to_object(), ns);
    commit(std::move(tx));
    return id;
  }
};

}  // namespace quorva::model::file_storage::testing

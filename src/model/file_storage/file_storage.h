#pragma once
// `_file_storage`: one entry per stored file of a component (the root included), with the key of
// its bytes in the blob store, its size, digest and content type.
//
// A component table with one index of its own, `by_storage_id` [storageId] (no `_creationTime`
// after it), through which older references (a bare UUID) find their entry. It backs the virtual
// table `_storage`: `_storage.by_id` and `_storage.by_creation_time` read the table's own two
// indexes, and a `_storage` id is the public id of the `_file_storage` document behind it.
//
// `FileStorageModel` finds entries by `FileStorageId` inside the caller's transaction, in one
// component's namespace.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "common/document/parsed_document.h"
#include "common/identity/identity.h"
#include "common/runtime/runtime.h"
#include "database/query/mod.h"
#include "database/system_query/system_table.h"
#include "model/file_storage/types.h"
#include "value/field_name.h"
#include "value/table_mapping.h"
#include "value/table_name.h"

namespace quorva::database {
class Transaction;
}

namespace quorva::model::file_storage {

using types::FileStorageEntry;
using types::FileStorageId;
using types::PublicFileMetadata;

struct FileStorageTable;

const value::FieldPath& FILE_STORAGE_ID_FIELD();
const database::SystemIndex<FileStorageTable>& FILE_STORAGE_ID_INDEX();

// "_storage"
const value::TableName& FILE_STORAGE_VIRTUAL_TABLE();

struct FileStorageTable {
  using Metadata = FileStorageEntry;
  static value::TableName table_name();
  static std::vector<database::SystemIndex<FileStorageTable>> indexes();
  // The `Primary` association with `_storage` and the shared document mapper.
  static std::optional<database::SystemVirtualTable> virtual_table();
};

using FileEntry = common::document::ParsedDocument<FileStorageEntry>;
// One key's result of a batch: the entry, none, or that key's own error.
using FileBatchResult = std::variant<std::optional<FileEntry>, errors::Error>;
using FileBatchKey = database::query::BatchKey;

class FileStorageModel {
 public:
  FileStorageModel(database::Transaction& tx, value::TableNamespace ns)
      : tx_(tx), ns_(std::move(ns)) {}

  // A bounded query over `_file_storage` yielding at most the entry's document. A public id must
  // name a `_storage` document of this namespace (BadRequest "InvalidArgument" otherwise).
  database::query::ResolvedQuery query_for_storage_id(const FileStorageId& id);

  // The entry, or none. Fails with the error of the lookup.
  runtime::Future<std::optional<FileEntry>> get_file(FileStorageId id);

  // One result per key; an error of one key leaves the others alone. All lookups run as one
  // batched query step.
  runtime::Future<std::map<FileBatchKey, FileBatchResult>> get_file_batch(
      std::map<FileBatchKey, FileStorageId> batch);

  // Inserts the entry as a new `_file_storage` row; no existing row with the same UUID is looked
  // for. The new row's public id.
  runtime::Future<value::DeveloperDocumentId> store_file(FileStorageEntry entry);

  // Deletes the entry `id` names and gives it (none when there is none). Only for the system
  // identity (Forbidden "SystemIdentityRequired" otherwise, nothing read). The file's bytes in the
  // blob store are not touched.
  runtime::Future<std::optional<FileEntry>> delete_file(FileStorageId id,
                                                        const common::identity::Identity& identity);

 private:
  database::Transaction& tx_;
  value::TableNamespace ns_;
};

}  // namespace quorva::model::file_storage

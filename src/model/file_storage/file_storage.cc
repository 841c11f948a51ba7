#include "model/file_storage/file_storage.h"

// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>

#include "common/query/query.h"
#include "common/tracing/span.h"
#include "database/bootstrap_model/system_metadata.h"
#include "database/transaction.h"
#include "errors/error_chain.h"
#include "errors/error_metadata.h"
#include "model/file_storage/virtual_table.h"

namespace quorva::model::file_storage {

namespace {

[[noreturn]] void fatal(std::string_view message) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
  std::abort();
}

value::TableName builtin_table(std::string_view name) {
  try {
    return value::TableName::from_str(name);
  } catch (const errors::Error& e) {
    fatal(fmt::format("Invalid built-in table name {}: {}", name, e.chain()));
  }
}

constexpr std::string_view kNotAStorageId =
    "Invalid storage ID. Storage ID cannot be an ID on any table other than '_storage'.";

errors::ErrorMetadata not_a_storage_id() {
  return errors::ErrorMetadata::bad_request("InvalidArgument", std::string(kNotAStorageId));
}

}  // namespace

const value::FieldPath& FILE_STORAGE_ID_FIELD() {
  static const value::FieldPath p = [] {
    try {
      return value::FieldPath::from_str("storageId");
    } catch (const errors::Error& e) {
      fatal(fmt::format("Invalid built-in field storageId: {}", e.chain()));
    }
  }();
  return p;
}

const database::SystemIndex<FileStorageTable>& FILE_STORAGE_ID_INDEX() {
  static const auto i =
      database::SystemIndex<FileStorageTable>::builtin("by_storage_id", {FILE_STORAGE_ID_FIELD()});
  return i;
}

const value::TableName& FILE_STORAGE_VIRTUAL_TABLE() {
  static const value::TableName n = builtin_table("_storage");
  return n;
}

value::TableName FileStorageTable::table_name() {
  static const value::TableName n = builtin_table("_file_storage");
  return n;
}

std::vector<database::SystemIndex<FileStorageTable>> FileStorageTable::indexes() {
  return {FILE_STORAGE_ID_INDEX()};
}

std::optional<database::SystemVirtualTable> FileStorageTable::virtual_table() {
  static const std::shared_ptr<const virtual_table::FileStorageDocMapper> mapper =
      std::make_shared<virtual_table::FileStorageDocMapper>();
  using common::types::IndexDescriptor;
  common::virtual_system_mapping::VirtualIndexMap indexes;
  // `by_storage_id` has no virtual counterpart: developer code cannot read by storage UUID.
  for (const IndexDescriptor& d : {IndexDescriptor::by_creation_time(), IndexDescriptor::by_id()}) {
    indexes.insert(database::system_index_name(FILE_STORAGE_VIRTUAL_TABLE(), d),
                   database::system_index_name(table_name(), d));
  }
  return database::SystemVirtualTable::primary(std::move(indexes), FILE_STORAGE_VIRTUAL_TABLE(),
                                               mapper);
}

database::query::ResolvedQuery FileStorageModel::query_for_storage_id(const FileStorageId& id) {
  common::query::Query query = [&] {
    if (const value::DeveloperDocumentId* doc_id = id.document_id()) {
      value::TableName table = [&] {
        try {
          return tx_.resolve_idv6(*doc_id, ns_, /*hide_system_tables=*/true);
        } catch (errors::Error& e) {
          throw std::move(e).context(not_a_storage_id());
        }
      }();
      if (table != FILE_STORAGE_VIRTUAL_TABLE()) throw errors::into_error(not_a_storage_id());
      tx_.take_table_mapping_dep();
      value::ResolvedDocumentId system_id =
          tx_.virtual_system_mapping().virtual_id_v6_to_system_resolved_doc_id(
              ns_, *doc_id, tx_.table_mapping_no_deps());
      return common::query::Query::get(FileStorageTable::table_name(), system_id.developer_id);
    }
    common::query::IndexRange range{
        FILE_STORAGE_ID_INDEX().name(),
        {common::query::IndexRangeExpression::eq(
            FILE_STORAGE_ID_FIELD(), value::QuorvaValue::string(id.legacy()->to_string()))},
        common::query::Order::Asc};
    return common::query::Query::index_range(std::move(range));
  }();
  return database::query::ResolvedQuery::new_bounded(
      tx_, ns_, std::move(query), database::query::QueryPaging::unpaged(), std::nullopt,
      database::query::TableFilter::IncludePrivateSystemTables);
}

runtime::Future<std::optional<FileEntry>> FileStorageModel::get_file(FileStorageId id) {
  auto span = common::tracing::Span::enter_with_local_parent(
      "model::file_storage::FileStorageModel::get_file");
  std::map<FileBatchKey, FileStorageId> batch;
  batch.emplace(0, std::move(id));
  std::map<FileBatchKey, FileBatchResult> results = co_await get_file_batch(std::move(batch));
  auto it = results.find(0);
  if (it == results.end()) throw errors::Error("batch_key missing");
  if (auto* e = std::get_if<errors::Error>(&it->second)) throw std::move(*e);
  co_return std::move(std::get<std::optional<FileEntry>>(it->second));
}

runtime::Future<std::map<FileBatchKey, FileBatchResult>> FileStorageModel::get_file_batch(
    std::map<FileBatchKey, FileStorageId> batch) {
  auto span = common::tracing::Span::enter_with_local_parent(
      "model::file_storage::FileStorageModel::get_file_batch");
  std::map<FileBatchKey, FileBatchResult> results;
  // Built queries live here for the whole batch step (the batch holds pointers to them).
  std::map<FileBatchKey, database::query::ResolvedQuery> queries;
  database::query::ResolvedQueryBatch query_batch;
  for (const auto& [batch_key, storage_id] : batch) {
    try {
      auto [it, inserted] = queries.emplace(batch_key, query_for_storage_id(storage_id));
      query_batch.emplace(batch_key, std::make_pair(&it->second, std::optional<uint64_t>()));
    } catch (errors::Error& e) {
      results.emplace(batch_key, std::move(e));
    }
  }
  std::map<FileBatchKey, database::query::ResolvedQueryResult> fetched =
      co_await database::query::resolved_query_batch_next(std::move(query_batch), tx_);
  for (auto& [batch_key, result] : fetched) {
    if (auto* e = std::get_if<errors::Error>(&result)) {
      results.emplace(batch_key, std::move(*e));
      continue;
    }
    auto& found = std::get<std::optional<database::query::ResolvedDocumentAndTs>>(result);
    if (!found.has_value()) {
      results.emplace(batch_key, std::optional<FileEntry>());
      continue;
    }
    try {
      results.emplace(batch_key,
                      std::optional<FileEntry>(common::document::parse_document<FileStorageEntry>(
                          std::move(found->first))));
    } catch (errors::Error& e) {
      results.emplace(batch_key, std::move(e));
    }
  }
  co_return results;
}

runtime::Future<value::DeveloperDocumentId> FileStorageModel::store_file(FileStorageEntry entry) {
  value::ResolvedDocumentId id =
      co_await database::bootstrap_model::SystemMetadataModel(tx_, ns_).insert_metadata(
          FileStorageTable::table_name(), entry.to_object());
  co_return id.developer_id;
}

runtime::Future<std::optional<FileEntry>> FileStorageModel::delete_file(
    FileStorageId id, const common::identity::Identity& identity) {
  if (!std::holds_alternative<common::identity::Identity::System>(identity.variant())) {
    throw errors::into_error(database::bootstrap_model::unauthorized_error("delete_file"));
  }
  std::optional<FileEntry> entry = co_await get_file(std::move(id));
  if (!entry.has_value()) co_return std::nullopt;
  (void)co_await database::bootstrap_model::SystemMetadataModel(tx_, ns_).delete_document(
      entry->id());
  co_return entry;
}

}  // namespace quorva::model::file_storage

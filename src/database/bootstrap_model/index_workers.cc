#include "database/bootstrap_model/index_workers.h"

// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include <fmt/format.h>

#include "database/bootstrap_model/defaults.h"
#include "database/bootstrap_model/system_metadata.h"
#include "database/system_query/system_query.h"
#include "database/transaction.h"
#include "value/sorting.h"

namespace quorva::database::bootstrap_model {

namespace {

constexpr std::string_view kTextSearch = "text_search";
constexpr std::string_view kVectorSearch = "vector_search";

IndexWorkerMetadataDoc parse_row(const common::document::ParsedDocument<UncheckedSystemRecord>& doc) {
  value::QuorvaObject object = doc->object;
  try {
    return IndexWorkerMetadataDoc(doc.id(), doc.creation_time(),
                                  IndexWorkerMetadataRecord::from_object(std::move(object)));
  } catch (errors::Error& e) {
    common::document::parse_detail::rethrow_with_document_context(std::move(e), doc.id());
  }
}

IndexWorkerMetadataDoc parse_row(common::document::ResolvedDocument doc) {
  value::ResolvedDocumentId id = doc.id();
  common::document::CreationTime creation_time = doc.creation_time();
  try {
    return IndexWorkerMetadataDoc(id, creation_time,
                                  IndexWorkerMetadataRecord::from_object(std::move(doc).into_value()));
  } catch (errors::Error& e) {
    common::document::parse_detail::rethrow_with_document_context(std::move(e), id);
  }
}

}  // namespace

IndexWorkerMetadataRecord IndexWorkerMetadataRecord::from_serialized(Serialized s) {
  common::types::IndexId index_id = common::types::IndexId::from_str(s.index_id);
  sync_types::Timestamp ts =
      sync_types::Timestamp::from_i64(s.index_metadata.metadata.fast_forward_ts);
  IndexWorkerMetadata::Kind kind;
  const std::string& type = s.index_metadata.metadata_type;
  if (type == kTextSearch) {
    kind = IndexWorkerMetadata::Kind::TextSearch;
  } else if (type == kVectorSearch) {
    kind = IndexWorkerMetadata::Kind::VectorSearch;
  } else {
    throw errors::Error(
        fmt::format("Invalid `metadata_type` field value for IndexWorkerMetadata: {}", type));
  }
  return IndexWorkerMetadataRecord{index_id, IndexWorkerMetadata{kind, IndexWorkerBatchMetadata{ts}}};
}

IndexWorkerMetadataRecord::Serialized IndexWorkerMetadataRecord::to_serialized() const {
  Serialized s;
  s.index_id = index_id.to_string();
  s.index_metadata.metadata_type = std::string(
      index_metadata.kind == IndexWorkerMetadata::Kind::TextSearch ? kTextSearch : kVectorSearch);
  s.index_metadata.metadata.fast_forward_ts =
      static_cast<int64_t>(index_metadata.metadata.fast_forward_ts.nanos());
  return s;
}

value::QuorvaObject IndexWorkerMetadataRecord::to_object() const {
  return value::to_object(to_serialized());
}

IndexWorkerMetadataRecord IndexWorkerMetadataRecord::from_object(value::QuorvaObject object) {
  return from_serialized(
      value::from_value<SerializedIndexWorkerMetadataRecord>(value::QuorvaValue(std::move(object))));
}

runtime::Future<std::optional<std::shared_ptr<const IndexWorkerMetadataDoc>>>
IndexWorkerMetadataModel::get_metadata(common::types::IndexId index_id) {
  std::optional<SystemRecordPtr<IndexWorkerMetadataTable>> row =
      co_await query_system(tx_, value::TableNamespace::global(), INDEX_DOC_ID_INDEX())
          .eq_str(index_id.to_string())
          .unique();
  if (!row.has_value()) co_return std::nullopt;
  co_return std::make_shared<const IndexWorkerMetadataDoc>(parse_row(**row));
}

runtime::Future<sync_types::Timestamp> IndexWorkerMetadataModel::get_fast_forward_ts(
    sync_types::Timestamp ts, common::types::IndexId index_id) {
  std::optional<std::shared_ptr<const IndexWorkerMetadataDoc>> row =
      co_await get_metadata(index_id);
  sync_types::Timestamp stored = sync_types::Timestamp::min();
  if (row.has_value()) stored = (*row)->value().index_metadata.metadata.fast_forward_ts;
  co_return stored.nanos() > ts.nanos() ? stored : ts;
}

runtime::Future<IndexWorkerMetadataDoc> IndexWorkerMetadataModel::get_or_create_metadata(
    common::types::IndexId index_id, IndexWorkerMetadata default_metadata) {
  std::optional<std::shared_ptr<const IndexWorkerMetadataDoc>> row =
      co_await get_metadata(index_id);
  if (row.has_value()) co_return **row;
  IndexWorkerMetadataRecord record{index_id, default_metadata};
  value::ResolvedDocumentId id =
      co_await SystemMetadataModel(tx_, value::TableNamespace::global())
          .insert(IndexWorkerMetadataTable::table_name(), record.to_object());
  std::optional<common::document::ResolvedDocument> doc = co_await tx_.get(id);
  if (!doc.has_value()) throw errors::Error("Index worker metadata vanished after its insert");
  co_return parse_row(std::move(*doc));
}

runtime::Future<std::optional<sync_types::Timestamp>> load_metadata_fast_forward_ts(
    const indexing::IndexRegistry& registry, const common::persistence::PersistenceSnapshot& snapshot,
    const value::TableMapping& table_mapping, common::types::IndexId index_id) {
  value::TabletId tablet = table_mapping.namespace_view(value::TableNamespace::global())
                               .id(IndexWorkerMetadataTable::table_name())
                               .tablet_id;
  common::types::TabletIndexName index_name =
      INDEX_DOC_ID_INDEX().name().map_table([&](const value::TableName&) { return tablet; });
  const indexing::Index* index = registry.get_enabled(index_name);
  if (index == nullptr) {
    throw errors::Error(fmt::format("Index {} should exist", index_name.to_string()));
  }
  std::vector<std::optional<value::QuorvaValue>> values;
  values.emplace_back(value::QuorvaValue::string(index_id.to_string()));
  value::SortKeyBuffer key = value::values_to_bytes(values);
  common::interval::Interval interval =
      common::interval::Interval::prefix(common::interval::BinaryKey(std::move(key)));
  common::persistence::BoxStream<common::persistence::IndexScanItem> stream = snapshot.index_scan(
      index->id(), tablet, std::move(interval), common::interval::Order::Asc, 100);
  std::vector<common::persistence::IndexScanItem> rows;
  for (;;) {
    std::optional<common::persistence::IndexScanItem> item = co_await stream->next();
    if (!item) break;
    rows.push_back(std::move(*item));
  }
  if (rows.empty()) co_return std::nullopt;
  IndexWorkerMetadataDoc doc = parse_row(std::move(rows.front().second.value));
  co_return doc->index_metadata.metadata.fast_forward_ts;
}

}  // namespace quorva::database::bootstrap_model

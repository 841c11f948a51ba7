#include "database/bootstrap_model/index_backfills.h"

// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "base/log/log.h"
#include "database/bootstrap_model/defaults.h"
#include "database/bootstrap_model/system_metadata.h"
#include "database/system_query/system_query.h"
#include "database/transaction.h"

namespace quorva::database::bootstrap_model {

namespace {
constexpr std::string_view kLogTarget = "database::bootstrap_model::index_backfills";
}  // namespace

IndexBackfillMetadata IndexBackfillMetadata::from_serialized(Serialized s) {
  value::DeveloperDocumentId index_id = value::DeveloperDocumentId::from_str(s.index_id);
  std::optional<BackfillCursor> parsed_cursor;
  if (s.cursor.has_value()) {
    BackfillCursor cursor{sync_types::Timestamp::from_i64(s.cursor->snapshot_ts), std::nullopt};
    if (s.cursor->cursor.has_value()) {
      cursor.cursor = value::DeveloperDocumentId::from_str(*s.cursor->cursor);
    }
    parsed_cursor = std::move(cursor);
  }
  std::optional<uint64_t> total;
  if (s.total_docs.has_value()) total = static_cast<uint64_t>(*s.total_docs);
  return IndexBackfillMetadata{index_id, static_cast<uint64_t>(s.num_docs_indexed), total,
                               std::move(parsed_cursor)};
}

IndexBackfillMetadata::Serialized IndexBackfillMetadata::to_serialized() const {
  Serialized s;
  s.index_id = index_id.encode();
  s.num_docs_indexed = static_cast<int64_t>(num_docs_indexed);
  if (total_docs.has_value()) s.total_docs = static_cast<int64_t>(*total_docs);
  if (cursor.has_value()) {
    SerializedBackfillCursor c;
    c.snapshot_ts = static_cast<int64_t>(cursor->snapshot_ts.nanos());
    if (cursor->cursor.has_value()) c.cursor = cursor->cursor->encode();
    s.cursor = std::move(c);
  }
  return s;
}

value::QuorvaObject IndexBackfillMetadata::to_object() const {
  return value::to_object(to_serialized());
}

IndexBackfillMetadata IndexBackfillMetadata::from_object(value::QuorvaObject object) {
  return from_serialized(
      value::from_value<SerializedIndexBackfillMetadata>(value::QuorvaValue(std::move(object))));
}

value::DeveloperDocumentId IndexBackfillModel::public_index_id(
    const common::types::IndexId& index_id) {
  tx_.take_table_mapping_dep();
  value::TableNumber number = tx_.table_mapping()
                                  .namespace_view(value::TableNamespace::global())
                                  .id(IndexTable::table_name())
                                  .table_number;
  return value::DeveloperDocumentId(number, index_id.internal_id());
}

runtime::Future<std::optional<IndexBackfillRecord>> IndexBackfillModel::existing_backfill_metadata(
    value::DeveloperDocumentId index_id) {
  std::optional<SystemRecordPtr<IndexBackfillTable>> row =
      co_await query_system(tx_, value::TableNamespace::global(), INDEX_BACKFILLS_BY_INDEX_ID())
          .eq_str(index_id.encode())
          .unique();
  if (!row.has_value()) co_return std::nullopt;
  // The table's rows are read as plain objects; the typed record is read from them here.
  const auto& doc = **row;
  value::QuorvaObject object = doc->object;
  std::optional<IndexBackfillMetadata> md;
  try {
    md.emplace(IndexBackfillMetadata::from_object(std::move(object)));
  } catch (errors::Error& e) {
    common::document::parse_detail::rethrow_with_document_context(std::move(e), doc.id());
  }
  co_return std::make_shared<const common::document::ParsedDocument<IndexBackfillMetadata>>(
      doc.id(), doc.creation_time(), std::move(*md));
}

runtime::Future<void> IndexBackfillModel::initialize_backfill(
    common::types::IndexId index_id, std::optional<uint64_t> total_docs,
    std::optional<sync_types::Timestamp> snapshot_ts) {
  value::DeveloperDocumentId public_id = public_index_id(index_id);
  log::info(kLogTarget, "Initializing index backfill for index developer id {}",
            public_id.encode());
  IndexBackfillMetadata md{public_id, 0, total_docs, std::nullopt};
  if (snapshot_ts.has_value()) md.cursor = BackfillCursor{*snapshot_ts, std::nullopt};
  std::optional<IndexBackfillRecord> existing = co_await existing_backfill_metadata(public_id);
  SystemMetadataModel model(tx_, value::TableNamespace::global());
  if (existing.has_value()) {
    (void)co_await model.replace((*existing)->id(), md.to_object());
  } else {
    (void)co_await model.insert(IndexBackfillTable::table_name(), md.to_object());
  }
}

runtime::Future<void> IndexBackfillModel::initialize_search_index_backfill(
    common::types::IndexId index_id, std::optional<uint64_t> total_docs) {
  co_await initialize_backfill(index_id, total_docs, std::nullopt);
}

runtime::Future<void> IndexBackfillModel::update_index_backfill_progress(
    common::types::IndexId index_id, value::TabletId tablet_id, uint64_t num_docs_indexed,
    std::optional<value::DeveloperDocumentId> cursor) {
  value::DeveloperDocumentId public_id = public_index_id(index_id);
  std::optional<IndexBackfillRecord> existing = co_await existing_backfill_metadata(public_id);
  if (!existing.has_value()) {
    throw errors::Error(
        fmt::format("Index backfill not found for index {}", public_id.encode()));
  }
  const IndexBackfillMetadata& old = (*existing)->value();
  IndexBackfillMetadata md{old.index_id, 0, std::nullopt, std::nullopt};
  // A progress report only moves a cursor the backfill started with.
  if (old.cursor.has_value()) md.cursor = BackfillCursor{old.cursor->snapshot_ts, cursor};
  if (old.total_docs.has_value()) {
    md.total_docs = old.total_docs;
  } else {
    const value::TableMapping& mapping = tx_.table_mapping();
    value::TableNamespace ns = mapping.tablet_namespace(tablet_id);
    value::TableName table = mapping.tablet_name(tablet_id);
    std::optional<uint64_t> count = co_await tx_.count(std::move(ns), std::move(table));
    if (!count.has_value()) {
      log::info(kLogTarget,
                "Table summaries are still bootstrapping, skipping index backfill metadata "
                "update.");
      co_return;
    }
    md.total_docs = count;
  }
  md.num_docs_indexed = old.num_docs_indexed + num_docs_indexed;
  (void)co_await SystemMetadataModel(tx_, value::TableNamespace::global())
      .replace((*existing)->id(), md.to_object());
}

runtime::Future<void> IndexBackfillModel::update_search_index_backfill_progress(
    common::types::IndexId index_id, value::TabletId tablet_id, uint64_t num_docs_indexed) {
  co_await update_index_backfill_progress(index_id, tablet_id, num_docs_indexed, std::nullopt);
}

runtime::Future<void> IndexBackfillModel::update_database_index_backfill_progress(
    common::types::IndexId index_id, value::TabletId tablet_id, uint64_t num_docs_indexed,
    value::DeveloperDocumentId cursor) {
  co_await update_index_backfill_progress(index_id, tablet_id, num_docs_indexed, cursor);
}

}  // namespace quorva::database::bootstrap_model

// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "application/streaming_export/streaming_import.h"

#include <fmt/format.h>

#include <utility>
#include <vector>

#include "application/streaming_export/paged_writes.h"
#include "common/bootstrap_model/index_config.h"
#include "common/bootstrap_model/index_metadata.h"
#include "database/bootstrap_model/index.h"
#include "database/bootstrap_model/user_facing.h"
#include "database/query/mod.h"
#include "database/usage_stats.h"
#include "errors/error_chain.h"
#include "errors/error_metadata.h"

namespace quorva::application::streaming_export {

namespace bm = database::bootstrap_model;
namespace cbm = common::bootstrap_model;

namespace {

[[noreturn]] void bad_request(std::string_view tag, std::string message) {
  throw errors::into_error(errors::ErrorMetadata::bad_request(
      errors::ErrorText(std::string(tag)), errors::ErrorText(std::move(message))));
}

// Created at `created`: the backfill's retention pass starts there (from the start of time it
// would fall below the retention window and never end).
cbm::IndexConfig backfilling_database_index(common::types::IndexedFields fields,
                                            sync_types::Timestamp created) {
  cbm::DatabaseIndexBackfillState backfill;
  backfill.index_created_lower_bound = created;
  return cbm::IndexConfig{cbm::IndexConfig::Database{
      cbm::DatabaseIndexSpec{std::move(fields)}, cbm::DatabaseIndexState::backfilling(backfill),
      std::nullopt}};
}

}  // namespace

runtime::Future<void> add_system_indexes(
    const Application& app, common::identity::Identity identity,
    std::map<common::types::IndexName, common::types::IndexedFields> indexes) {
  const value::TableNamespace ns = value::TableNamespace::global();
  database::Transaction tx = co_await app.begin(std::move(identity));
  bm::IndexModel model(tx);
  for (auto& [name, key] : indexes) {
    const common::types::IndexedFields fields = Application::_validate_user_defined_index_fields(
        std::vector<value::FieldPath>(key.begin(), key.end()));
    if (!tx.table_mapping().namespace_view(ns).name_exists(name.table())) {
      throw errors::into_error(value::table_does_not_exist(name.table()));
    }
    std::optional<bm::ParsedTabletIndex> existing = model.pending_index_metadata(ns, name);
    if (!existing) existing = model.enabled_index_metadata(ns, name);
    if (existing) {
      const auto* db = std::get_if<cbm::IndexConfig::Database>(&(**existing).config.v);
      if (db != nullptr && db->spec.fields == fields) continue;
      co_await model.drop_index((*existing).id());
    }
    cbm::DeveloperIndexMetadata index{name,
                                      backfilling_database_index(fields, tx.begin_timestamp().ts())};
    (void)co_await model.add_system_index(ns, std::move(index));
  }
  (void)co_await app.commit(std::move(tx), database::WriteSource::system("add_system_indexes"));
}

runtime::Future<void> process_record(database::Transaction& tx, const AirbyteStreams& streams,
                                     const airbyte_import::AirbyteRecord& record) {
  namespace q = common::query;
  const value::TableNamespace ns = value::TableNamespace::global();
  const auto stream = streams.find(record.table_name);
  if (stream == streams.end()) {
    bad_request("MissingStream", fmt::format("Missing stream for table {}", record.table_name.as_str()));
  }
  bm::UserFacingModel model(tx, ns);
  if (!stream->second.primary_key) {
    (void)co_await model.insert(record.table_name, record.object);
    co_return;
  }
  std::vector<q::IndexRangeExpression> range;
  for (const value::FieldPath& path : stream->second.primary_key->fields()) {
    const value::QuorvaValue* v = record.object.get_path(path);
    if (v == nullptr) {
      bad_request("MissingPrimaryKeyValue",
                  fmt::format("Missing value for primary key field: {}.", path.to_string()));
    }
    range.push_back(q::IndexRangeExpression::eq(path, *v));
  }
  q::IndexRange index_range{
      common::types::IndexName::create_reserved(record.table_name, std::string(kAirbytePrimaryKeyIndex)),
      std::move(range), q::Order::Asc};
  database::query::ResolvedQuery query = database::query::ResolvedQuery::new_bounded(
      tx, ns, q::Query::index_range(std::move(index_range)), database::query::QueryPaging::unpaged(),
      std::nullopt, database::query::TableFilter::ExcludePrivateSystemTables);
  const std::optional<common::document::ResolvedDocument> found = co_await query.expect_at_most_one(tx);
  if (!found) {
    (void)co_await model.insert(record.table_name, record.object);
  } else if (record.deleted) {
    (void)co_await model.delete_document(found->developer_id());
  } else {
    (void)co_await model.replace(found->developer_id(), record.object);
  }
}

runtime::Future<void> import_airbyte_records(const Application& app, common::identity::Identity identity,
                                             std::vector<airbyte_import::AirbyteRecord> records,
                                             AirbyteStreams streams) {
  auto apply = [&streams](database::Transaction& tx, const airbyte_import::AirbyteRecord& record) {
    return process_record(tx, streams, record);
  };
  co_await write_in_pages(app, std::move(identity), records, apply, "airbyte_write_page",
                          "app_private_import_airbyte");
}

}  // namespace quorva::application::streaming_export

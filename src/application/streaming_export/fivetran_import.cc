// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "application/streaming_export/fivetran_import.h"

#include <map>
#include <set>
#include <utility>

#include "application/streaming_export/paged_writes.h"
#include "application/streaming_export/streaming_import.h"
#include "common/components/component_path.h"
#include "database/bootstrap_model/index.h"
#include "database/query/mod.h"
#include "database/usage_stats.h"
#include "errors/error_chain.h"
#include "fivetran_destination/constants.h"
#include "model/fivetran_import/fivetran_import.h"

namespace quorva::application::streaming_export {

namespace fd = fivetran_destination;
using model::fivetran_import::FivetranImportModel;

runtime::Future<void> fivetran_create_table(const Application& app, Identity identity,
                                            common::schemas::TableDefinition definition) {
  std::map<common::types::IndexName, common::types::IndexedFields> indexes;
  for (const auto& [descriptor, index] : definition.indexes) {
    // The connector's definitions name system indexes ("_fivetran_by_primary_key"); any other
    // descriptor is taken as it is.
    common::types::IndexName name =
        descriptor.is_reserved()
            ? common::types::IndexName::create_reserved(definition.table_name, descriptor)
            : common::types::IndexName::create(definition.table_name, descriptor);
    indexes.insert_or_assign(std::move(name), index.fields);
  }
  co_await add_system_indexes(app, identity, std::move(indexes));

  const common::types::IndexDescriptor primary_key =
      common::types::IndexDescriptor::try_from(fd::FIVETRAN_PRIMARY_KEY_INDEX_DESCRIPTOR);
  const std::set<value::TableName> tables{definition.table_name};
  for (;;) {
    database::Transaction tx = co_await app.begin(identity);
    if (database::bootstrap_model::IndexModel(tx).indexes_ready(primary_key, tables)) co_return;
    // Sleeps until a commit touches the index records this pass read (the backfill's end), and
    // looks again at least every second so that a wake-up the subscription misses costs a
    // second, not the request.
    database::Token token = std::move(tx).into_token();
    try {
      (void)co_await runtime::with_timeout(
          *app.runtime(), "fivetran_create_table", std::chrono::seconds(1),
          app.database().subscribe_and_wait_for_invalidation(std::move(token)));
    } catch (const errors::Error& e) {
      if (e.find<runtime::TimeoutError>() == nullptr) throw;
    }
  }
}

runtime::Future<void> apply_fivetran_operations(const Application& app, Identity identity,
                                                std::vector<fd::BatchWriteRow> rows) {
  // A coroutine of its own, so that the model lives as long as the operation runs.
  auto apply = [](database::Transaction& tx,
                  const fd::BatchWriteRow& row) -> runtime::Future<void> {
    FivetranImportModel model(tx);
    co_await model.apply_operation(row.table, row.operation, row.row);
  };
  co_await write_in_pages(app, std::move(identity), rows, apply, "fivetran_write_page",
                          "app_fivetran_import");
}

runtime::Future<void> fivetran_truncate(
    const Application& app, Identity identity, value::TableName table,
    std::optional<std::chrono::system_clock::time_point> delete_before, fd::DeleteType delete_type,
    RequestMetadata request_metadata) {
  auto usage = database::UsageStatsTracker::make();
  if (!delete_before.has_value() && delete_type == fd::DeleteType::HardDelete) {
    std::vector<std::pair<common::components::ComponentPath, value::TableName>> whole{
        {common::components::ComponentPath::root(), table}};
    (void)co_await app.clear_tables(std::move(identity), std::move(whole),
                                    std::move(request_metadata), usage);
    co_return;
  }
  usage->without_v1_database_ingress();
  const value::TableNamespace global = value::TableNamespace::global();
  // The position after the last row handled and committed. Every pass goes on from there: a
  // soft truncation over [fivetran.synced, _creationTime] leaves its marked rows in the range,
  // and a pass that read it from the start would rewrite them for ever.
  std::optional<database::query::Cursor> resume;
  for (;;) {
    database::Transaction tx = co_await app.database().begin_with_usage(identity, usage);
    if (!tx.table_mapping().namespace_view(global).name_exists(table)) co_return;
    FivetranImportModel model(tx);
    database::query::ResolvedQuery query = model.synced_query(table, delete_before, resume);
    bool full = false;
    bool handled = false;
    try {
      while (std::optional<common::document::ResolvedDocument> doc =
                 co_await query.next(tx, std::nullopt)) {
        co_await model.truncate_document(*doc, delete_type);
        resume = query.cursor();
        handled = true;
      }
    } catch (const errors::Error& e) {
      // A limit reached before any row was handled would repeat in every pass.
      if (!errors::is_pagination_limit(e) || !handled) throw;
      full = true;
    }
    (void)co_await app.commit(std::move(tx),
                              database::WriteSource::system("app_fivetran_truncate"));
    if (!full) co_return;
  }
}

}  // namespace quorva::application::streaming_export

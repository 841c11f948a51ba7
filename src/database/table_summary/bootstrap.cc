#include "database/table_summary/bootstrap.h"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>

#include <boost/system/system_error.hpp>

#include <map>

#include "base/log/log.h"
#include "common/bootstrap_model/index_metadata.h"
#include "common/bootstrap_model/table_metadata.h"
#include "common/errors/report.h"
#include "common/knobs/knobs.h"
#include "common/persistence/global_key.h"
#include "database/snapshot_loader.h"
#include "table_iteration/table_iterator.h"

namespace quorva::database::table_summary {

namespace knobs = common::knobs;
using common::bootstrap_model::TableMetadata;
using common::bootstrap_model::TableState;
using common::bootstrap_model::TabletIndexMetadata;
using errors::Error;

namespace {

constexpr std::string_view kTarget = "database::table_summary";
constexpr uint64_t kLogEvery = 10'000;
constexpr size_t kScanPageSize = 1000;

runtime::Future<BootstrapGlobals> must_read_globals(cp::PersistenceReaderPtr reader) {
  std::optional<BootstrapGlobals> globals = co_await read_bootstrap_globals(reader);
  if (!globals.has_value()) throw Error("Persistence holds no bootstrap globals");
  co_return *globals;
}

// Every latest document of an index at `ts`.
runtime::Future<std::vector<common::document::ResolvedDocument>> scan_index(
    cp::PersistenceReaderPtr reader, common::types::IndexId index, value::TabletId tablet,
    Timestamp ts, cp::RetentionValidatorPtr validator) {
  auto stream = reader->index_scan(index, tablet, ts, common::interval::Interval::all(),
                                   common::interval::Order::Asc, kScanPageSize, validator);
  std::vector<common::document::ResolvedDocument> out;
  for (;;) {
    std::optional<cp::IndexScanItem> item = co_await stream->next();
    if (!item.has_value()) break;
    out.push_back(std::move(item->second.value));
  }
  co_return out;
}

const common::document::ResolvedDocument* previous_document(
    const common::persistence_helpers::RevisionPair& pair) {
  if (!pair.prev_rev.has_value()) return nullptr;
  if (!pair.prev_rev->document.has_value()) {
    throw Error(fmt::format(
        "Table summary bootstrap cannot read the revision of {} at {} that the revision at {} "
        "replaced",
        pair.id.internal_id().to_string(), pair.prev_rev->ts.display(), pair.ts().display()));
  }
  return &*pair.prev_rev->document;
}

}  // namespace

runtime::Future<TableSummaries> scan_all_tables(runtime::RuntimePtr runtime,
                                                cp::PersistenceReaderPtr reader,
                                                cp::RetentionValidatorPtr validator,
                                                RepeatableTimestamp ts) {
  const BootstrapGlobals globals = co_await must_read_globals(reader);
  std::vector<value::TabletId> tablets;
  const std::vector<common::document::ResolvedDocument> table_docs =
      co_await scan_index(reader, globals.tables_by_id, globals.tables_table_id, ts, validator);
  for (const auto& doc : table_docs) {
    const TableMetadata table = TableMetadata::from_value(value::QuorvaValue(doc.value()));
    if (table.state == TableState::Deleting) continue;
    tablets.push_back(value::TabletId{doc.id().developer_id.internal_id().bytes()});
  }
  std::map<value::TabletId, common::types::IndexId> by_id;
  const std::vector<common::document::ResolvedDocument> index_docs =
      co_await scan_index(reader, globals.index_by_id, globals.index_table_id, ts, validator);
  for (const auto& doc : index_docs) {
    const TabletIndexMetadata index = TabletIndexMetadata::from_value(value::QuorvaValue(doc.value()));
    if (index.name.descriptor().as_str() == "by_id") {
      by_id.emplace(index.name.table(), common::types::IndexId(doc.id().developer_id.internal_id()));
    }
  }
  table_iteration::TableIterator iterator(runtime, reader, validator, kScanPageSize, ts);
  TableSummaries summaries;
  for (const value::TabletId& tablet : tablets) {
    summaries.add_tablet(tablet);
    auto index = by_id.find(tablet);
    if (index == by_id.end()) {
      throw Error(fmt::format("No `by_id` index for table {}", tablet.to_string()));
    }
    cp::BoxStream<cp::LatestDocument> documents =
        iterator.stream_documents_in_table(tablet, index->second, std::nullopt);
    uint64_t count = 0;
    for (;;) {
      std::optional<cp::LatestDocument> doc = co_await documents->next();
      if (!doc.has_value()) break;
      summaries.update(tablet, nullptr, &doc->value);
      if (++count % kLogEvery == 0) {
        log::info(kTarget, "Collecting table summary with {} documents", count);
      }
    }
  }
  co_return summaries;
}

runtime::Future<TableSummarySnapshot> stream_transactions(TableSummarySnapshot base,
                                                          cp::PersistenceReaderPtr reader,
                                                          cp::RetentionValidatorPtr validator,
                                                          RepeatableTimestamp to) {
  if (base.ts == to.ts()) co_return base;
  const uint32_t page = *knobs::DEFAULT_DOCUMENTS_PAGE_SIZE;
  if (base.ts < to.ts()) {
    const BootstrapGlobals globals = co_await must_read_globals(reader);
    auto pairs = reader->load_revision_pairs(
        std::nullopt, cp::TimestampRange::inclusive(base.ts.succ(), to.ts()),
        common::interval::Order::Asc, page, validator);
    for (;;) {
      std::optional<common::persistence_helpers::RevisionPair> pair = co_await pairs->next();
      if (!pair.has_value()) break;
      const value::TabletId tablet = pair->id.table();
      const common::document::ResolvedDocument* current =
          pair->document().has_value() ? &*pair->document() : nullptr;
      base.tables.update(tablet, previous_document(*pair), current);
      if (tablet == globals.tables_table_id) {
        const value::TabletId table{pair->id.internal_id().bytes()};
        if (current == nullptr ||
            TableMetadata::from_value(value::QuorvaValue(current->value())).state ==
                TableState::Deleting) {
          base.tables.remove_tablet(table);
        } else {
          base.tables.add_tablet(table);
        }
      }
    }
  } else {
    // Backwards: each revision of (to, base.ts] undone, newest first.
    auto pairs = reader->load_revision_pairs(
        std::nullopt, cp::TimestampRange::inclusive(to.ts().succ(), base.ts),
        common::interval::Order::Desc, page, validator);
    for (;;) {
      std::optional<common::persistence_helpers::RevisionPair> pair = co_await pairs->next();
      if (!pair.has_value()) break;
      const common::document::ResolvedDocument* current =
          pair->document().has_value() ? &*pair->document() : nullptr;
      base.tables.update(pair->id.table(), current, previous_document(*pair));
    }
  }
  base.ts = to.ts();
  co_return base;
}

runtime::Future<TableSummarySnapshot> bootstrap(runtime::RuntimePtr runtime,
                                                cp::PersistenceReaderPtr reader,
                                                cp::RetentionValidatorPtr validator,
                                                RepeatableTimestamp target) {
  std::optional<TableSummarySnapshot> base;
  std::optional<Error> unusable;
  try {
    std::optional<json::Value> stored =
        co_await reader->get_persistence_global(cp::PersistenceGlobalKey::TableSummary);
    if (stored.has_value()) {
      TableSummarySnapshot checkpoint = TableSummarySnapshot::from_json(*stored);
      const Timestamp document_bound = co_await validator->min_document_snapshot_ts();
      if (checkpoint.ts < document_bound) {
        throw Error(fmt::format(
            "Table summary checkpoint at {} lies below the document retention bound {}",
            checkpoint.ts.display(), document_bound.display()));
      }
      base.emplace(std::move(checkpoint));
    }
  } catch (const boost::system::system_error&) {
    throw;
  } catch (...) {
    unusable.emplace(errors::current_exception_as_error());
  }
  if (unusable.has_value()) {
    unusable->context("Ignoring the stored table summary checkpoint");
    co_await errors::report_error(*unusable);
  }
  if (!base.has_value()) {
    TableSummaries scanned = co_await scan_all_tables(runtime, reader, validator, target);
    TableSummarySnapshot out{std::move(scanned), target.ts()};
    co_return out;
  }
  co_return co_await stream_transactions(std::move(*base), reader, validator, target);
}

}  // namespace quorva::database::table_summary

// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "database/streaming_export.h"

#include <fmt/format.h>

#include <deque>
#include <exception>
#include <mutex>
#include <utility>
#include <variant>

#include "base/error/error.h"
#include "base/log/log.h"
#include "common/knobs/knobs.h"
#include "common/persistence/repeatable.h"
#include "common/persistence/timestamp_range.h"
#include "common/runtime/async_mutex.h"
#include "common/runtime/task_names.h"
#include "common/tracing/span.h"
#include "database/bootstrap_model/system_metadata.h"
#include "database/database.h"
#include "database/database_snapshot.h"
#include "database/reads.h"
#include "database/transaction.h"
#include "errors/error_chain.h"
#include "errors/error_metadata.h"
#include "metrics/reporting.h"
#include "table_iteration/table_iterator.h"
#include "value/export_writer.h"

namespace quorva::database {

namespace se = common::types::streaming_export;
namespace cp = common::persistence;
using common::identity::Identity;
using common::types::IndexId;
using common::types::RepeatableTimestamp;
using sync_types::Timestamp;
using table_iteration::MultiTableIterator;

namespace {

constexpr std::string_view kTarget = "database::streaming_export";

const std::shared_ptr<quorva::metrics::Histogram>& list_snapshot_page_documents() {
  static const auto h = quorva::metrics::register_histogram(
      "list_snapshot_page_documents", "Total number of documents in a returned SnapshotPage");
  return h;
}
const std::shared_ptr<quorva::metrics::Histogram>& document_deltas_read_documents() {
  static const auto h = quorva::metrics::register_histogram(
      "document_deltas_read_documents", "Total number of rows read in a document_deltas call");
  return h;
}
const std::shared_ptr<quorva::metrics::Histogram>& document_deltas_returned_documents() {
  static const auto h = quorva::metrics::register_histogram(
      "document_deltas_returned_documents",
      "Total number of documents returned by a document_deltas call");
  return h;
}

void require_system_or_admin(const Identity& identity, std::string_view operation) {
  const auto& v = identity.variant();
  if (std::holds_alternative<Identity::System>(v) ||
      std::holds_alternative<Identity::InstanceAdmin>(v)) {
    return;
  }
  throw errors::into_error(bootstrap_model::unauthorized_error(operation));
}

[[noreturn]] void bad_request(std::string_view tag, std::string message) {
  throw errors::into_error(errors::ErrorMetadata::bad_request(
      errors::ErrorText(std::string(tag)), errors::ErrorText(std::move(message))));
}

bool inclusion(se::Inclusion i) { return i == se::Inclusion::Included; }

ComponentPath component_path_of(const value::TableNamespace& ns,
                                const std::map<ComponentId, ComponentPath>& paths) {
  const ComponentId id = ns.component_id() ? ComponentId(*ns.component_id()) : ComponentId::root();
  const auto it = paths.find(id);
  return it == paths.end() ? ComponentPath::root() : it->second;
}

}  // namespace

// ---- Documents and selections

void StreamingExportDocument::export_fields(json::Writer& w, value::ValueFormat format) const {
  for (const value::Field& field : value) {
    w.key(field.first.as_str());
    value::write_export_value(field.second, format, w);
  }
}

StreamingExportDocument StreamingExportColumnSelection::filter_document(
    const common::document::ResolvedDocument& doc) const {
  // Every column kept: the document as it is (its `_id` is its own id).
  if (columns.empty() && other) return StreamingExportDocument{doc.developer_id(), doc.value()};
  std::vector<value::Field> kept;
  for (const value::Field& field : doc.value()) {
    const auto it = columns.find(field.first);
    if (it == columns.end() ? other : it->second) kept.push_back(field);
  }
  value::QuorvaObject object = value::QuorvaObject::try_from_sorted(std::move(kept));
  const value::QuorvaValue* id = object.get("_id");
  if (id == nullptr || !(*id == doc.developer_id().to_value())) {
    throw errors::Error("`_id` must be included in the value");
  }
  return StreamingExportDocument{doc.developer_id(), std::move(object)};
}

StreamingExportSelection StreamingExportSelection::try_from(se::Selection selection) {
  StreamingExportSelection out;
  out.other_ = inclusion(selection.other);
  for (auto& [component_text, component] : selection.components) {
    const ComponentPath path = ComponentPath::from_str(component_text);
    StreamingExportComponentSelection converted;
    if (component.included) {
      StreamingExportComponentSelection::Included included;
      included.other = inclusion(component.included->other);
      for (auto& [table_text, table] : component.included->tables) {
        const value::TableName name = value::TableName::from_str(table_text);
        StreamingExportTableSelection t;
        if (table.included) {
          StreamingExportColumnSelection columns;
          columns.other = inclusion(table.included->other);
          for (const auto& [column_text, column] : table.included->columns) {
            columns.columns.insert_or_assign(value::FieldName::from_str(column_text),
                                             inclusion(column));
          }
          const auto id = columns.columns.find(value::FieldName::from_str("_id"));
          if (id == columns.columns.end() ? !columns.other : !id->second) {
            throw errors::Error("`_id` must be included in the column selection");
          }
          t.included = std::move(columns);
        }
        included.tables.insert_or_assign(name, std::move(t));
      }
      converted.included = std::move(included);
    }
    out.components_.insert_or_assign(path, std::move(converted));
  }
  return out;
}

bool StreamingExportSelection::is_table_included(const ComponentPath& component,
                                                 const value::TableName& table) const {
  const auto c = components_.find(component);
  if (c == components_.end()) return other_;
  if (!c->second.included) return false;
  const auto t = c->second.included->tables.find(table);
  if (t == c->second.included->tables.end()) return c->second.included->other;
  return t->second.included.has_value();
}

StreamingExportColumnSelection StreamingExportSelection::column_filter(
    const ComponentPath& component, const value::TableName& table) const {
  const auto c = components_.find(component);
  if (c == components_.end()) {
    if (!other_) throw errors::Error("Getting column filter for an implicitly excluded component");
    return StreamingExportColumnSelection{};
  }
  if (!c->second.included) {
    throw errors::Error("Getting column filter for an explicitly excluded component");
  }
  const auto t = c->second.included->tables.find(table);
  if (t == c->second.included->tables.end()) {
    if (!c->second.included->other) throw errors::Error("Getting column filter for an excluded table");
    return StreamingExportColumnSelection{};
  }
  if (!t->second.included) throw errors::Error("Getting column filter for an excluded table");
  return *t->second.included;
}

bool streaming_export_table_filter(const StreamingExportFilter& filter,
                                   const value::TabletId& tablet,
                                   const value::TableMapping& mapping,
                                   const std::map<ComponentId, ComponentPath>& component_paths) {
  if (!mapping.id_exists(tablet)) return false;
  if (!filter.include_system && mapping.is_system_tablet(tablet)) return false;
  if (!filter.include_inactive && !mapping.is_active(tablet)) return false;
  const value::TabletMetadata* found = nullptr;
  try {
    found = &mapping.get_table_metadata(tablet);
  } catch (const errors::Error&) {
    throw errors::Error(
        fmt::format("Can’t find the table entry for the tablet id {}", tablet.debug_string()));
  }
  const value::TabletMetadata& meta = *found;
  const ComponentId id = meta.table_namespace.component_id()
                             ? ComponentId(*meta.table_namespace.component_id())
                             : ComponentId::root();
  const auto path = component_paths.find(id);
  if (path == component_paths.end()) {
    log::warn(kTarget, "Ignoring orphaned table in streaming export: {}",
              meta.table_namespace.debug_string());
    return false;
  }
  return filter.selection.is_table_included(path->second, meta.name);
}

// ---- Snapshot listing

namespace {

using DocumentOrIterator = MultiTableIterator::DocumentOrIterator;

// A table's document stream with the items already read from it: the set-up reads the first
// one, and a read-ahead between two pages reads on up to a page while the last page is answered.
struct DocumentStream {
  cp::BoxStream<DocumentOrIterator> stream;
  std::deque<DocumentOrIterator> ahead;
  // The failure that ended a read-ahead: raised once the items read before it are taken.
  std::exception_ptr failure;

  runtime::Future<std::optional<DocumentOrIterator>> next() {
    if (!ahead.empty()) {
      std::optional<DocumentOrIterator> out(std::move(ahead.front()));
      ahead.pop_front();
      co_return out;
    }
    if (failure) std::rethrow_exception(failure);
    co_return co_await stream->next();
  }
};

// Reads up to `limit` items into `ahead`, stopping after the table's end (the handed-back
// iterator) or at a failure, which is kept for the reader.
runtime::Future<void> read_ahead(std::shared_ptr<DocumentStream> s, size_t limit) {
  try {
    while (s->ahead.size() < limit) {
      std::optional<DocumentOrIterator> item = co_await s->stream->next();
      if (!item) break;  // the reader meets the ended stream itself
      const bool table_end = std::holds_alternative<MultiTableIterator>(*item);
      s->ahead.push_back(std::move(*item));
      if (table_end) break;
    }
  } catch (...) {
    s->failure = std::current_exception();
  }
}

constexpr runtime::TaskName kListSnapshotReadAhead = "list_snapshot_read_ahead";

// The slot's stream and the task reading ahead on it. Dropping it (a page that takes it over
// awaits the task first; an evicted entry does not) stops a read-ahead still running; a stopped
// read-ahead leaves its stream failed, never half-read.
struct CachedStream {
  std::shared_ptr<DocumentStream> stream;
  std::unique_ptr<runtime::SpawnHandle> reading;

  // The stream once nothing reads ahead on it any more.
  runtime::Future<std::shared_ptr<DocumentStream>> take() {
    if (reading) {
      co_await reading->join();
      reading.reset();
    }
    co_return std::move(stream);
  }
};

struct CacheKey {
  Timestamp snapshot;
  std::vector<value::TabletId> tablets;
  IndexId by_id;
  std::optional<value::ResolvedDocumentId> cursor;

  bool matches(const CacheKey& o) const {
    if (!(snapshot == o.snapshot) || tablets != o.tablets || !(by_id == o.by_id)) return false;
    if (cursor.has_value() != o.cursor.has_value()) return false;
    return !cursor ||
           (cursor->tablet_id == o.cursor->tablet_id && cursor->developer_id == o.cursor->developer_id);
  }
};

std::string describe_cursor(const std::optional<value::ResolvedDocumentId>& c) {
  return c ? fmt::format("{}:{}", c->tablet_id.to_string(), c->developer_id.encode()) : "None";
}

// What a listing reads of the database's metadata at its snapshot: the table mapping, each
// table's by-id index and the component paths.
struct ListingTables {
  value::TableMapping mapping;
  std::map<value::TabletId, IndexId> by_id;
  std::map<ComponentId, ComponentPath> paths;
};

// The metadata of the most recent listing snapshots. The database keeps its in-memory view of
// a past timestamp only for a short window, while a listing may page through one snapshot for
// much longer: its later pages read the metadata their first page read.
constexpr size_t kListingSnapshotsKept = 16;

// Index entries per read of a listing's table scan: a listing page of the default size in one
// read, where small reads cost a round trip to the store (and a walk of the log) each.
constexpr size_t kScanPageRows = 1024;

}  // namespace

struct ListSnapshotCache::Slot {
  runtime::AsyncMutex mu;
  std::optional<std::pair<CacheKey, CachedStream>> entry;

  std::mutex tables_mu;
  std::deque<std::pair<Timestamp, std::shared_ptr<const ListingTables>>> tables;  // newest last

  std::shared_ptr<const ListingTables> listing_tables(const Database& db,
                                                     const RepeatableTimestamp& snapshot) {
    {
      std::lock_guard lock(tables_mu);
      for (const auto& [ts, kept] : tables) {
        if (ts == snapshot.ts()) return kept;
      }
    }
    auto read = std::make_shared<ListingTables>();
    std::optional<DatabaseSnapshot> found;
    try {
      found.emplace(db.snapshot(snapshot));
    } catch (const errors::Error&) {
      // Older than the database's in-memory views, and not a listing's kept snapshot: the
      // caller starts its listing again (a 500 would be retried for ever).
      bad_request("SnapshotTooOld",
                  fmt::format("Snapshot value {} is too far in the past.", snapshot.ts().nanos()));
    }
    {
      const DatabaseSnapshot& at = *found;
      read->mapping = at.snapshot().table_mapping();
      read->by_id = at.snapshot().index_registry.by_id_indexes();
      TransactionReadSet scratch;
      read->paths = at.snapshot().component_registry.all_component_paths(scratch);
    }
    std::lock_guard lock(tables_mu);
    for (const auto& [ts, kept] : tables) {
      if (ts == snapshot.ts()) return kept;
    }
    tables.emplace_back(snapshot.ts(), read);
    if (tables.size() > kListingSnapshotsKept) tables.pop_front();
    return read;
  }
};

ListSnapshotCache::ListSnapshotCache() : slot_(std::make_shared<Slot>()) {}
ListSnapshotCache::~ListSnapshotCache() = default;

namespace {

// Sets up the current table's stream on a task of its own and reads its first item.
runtime::Future<std::shared_ptr<DocumentStream>> init_stream(const Database& db,
                                                             MultiTableIterator iterator,
                                                             value::TabletId tablet, IndexId by_id,
                                                             std::optional<value::ResolvedDocumentId> start) {
  struct Outcome {
    std::shared_ptr<DocumentStream> stream;
    std::exception_ptr failure;
  };
  auto outcome = std::make_shared<Outcome>();
  auto iter = std::make_shared<MultiTableIterator>(std::move(iterator));
  auto task = [outcome, iter, tablet, by_id, start]() -> runtime::Future<void> {
    try {
      auto s = std::make_shared<DocumentStream>();
      s->stream = MultiTableIterator::into_stream_documents_in_table(std::move(*iter), tablet,
                                                                     by_id, start);
      std::optional<DocumentOrIterator> first = co_await s->stream->next();
      if (first) s->ahead.push_back(std::move(*first));
      log::info(kTarget, "Finished initializing list_snapshot iterator");
      outcome->stream = std::move(s);
    } catch (...) {
      outcome->failure = std::current_exception();
    }
  };
  auto handle = db.runtime()->spawn(runtime::task_names::kInitListSnapshotIterator, std::move(task));
  co_await handle->join();
  if (outcome->failure) std::rethrow_exception(outcome->failure);
  if (!outcome->stream) throw errors::Error("init_list_snapshot_iterator ended without a stream");
  co_return outcome->stream;
}

IndexId must_by_id(const std::map<value::TabletId, IndexId>& by_id, const value::TabletId& t) {
  const auto it = by_id.find(t);
  if (it == by_id.end()) {
    throw errors::Error(fmt::format("by_id index for {} missing", t.debug_string()));
  }
  return it->second;
}

}  // namespace

runtime::Future<SnapshotPage> list_snapshot(const Database& db, const ListSnapshotCache& cache,
                                            Identity identity, std::optional<Timestamp> snapshot,
                                            std::optional<value::ResolvedDocumentId> cursor,
                                            StreamingExportSelection selection,
                                            size_t rows_read_limit, size_t rows_returned_limit) {
  common::tracing::Span span = common::tracing::Span::enter_with_local_parent("Database::list_snapshot");
  auto tracker = UsageStatsTracker::make();
  require_system_or_admin(identity, "list_snapshot");
  if (rows_read_limit < rows_returned_limit) {
    throw errors::Error("Condition failed: `rows_read_limit >= rows_returned_limit`");
  }
  const RepeatableTimestamp latest = db.now_ts_for_reads();
  RepeatableTimestamp snapshot_ts = latest;
  if (snapshot) {
    if (*snapshot > latest.ts()) {
      bad_request("SnapshotTooNew", fmt::format("Snapshot value {} is in the future.", snapshot->nanos()));
    }
    const uint64_t max_age =
        static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                  *common::knobs::LIST_SNAPSHOT_MAX_AGE_SECS)
                                  .count());
    if (latest.ts().nanos() - snapshot->nanos() > max_age) {
      bad_request("SnapshotTooOld",
                  fmt::format("Snapshot value {} is too far in the past.", snapshot->nanos()));
    }
    snapshot_ts = latest.prior_ts(*snapshot);
  }

  const std::shared_ptr<ListSnapshotCache::Slot>& slot = cache.slot();
  const std::shared_ptr<const ListingTables> listing = slot->listing_tables(db, snapshot_ts);
  const value::TableMapping& mapping = listing->mapping;
  const std::map<value::TabletId, IndexId>& by_id = listing->by_id;
  const std::map<ComponentId, ComponentPath>& paths = listing->paths;

  const StreamingExportFilter filter{std::move(selection), true, false};
  std::vector<value::TabletId> tablets;
  for (const value::TabletEntry& entry : mapping.iter()) {
    if (cursor && entry.tablet_id < cursor->tablet_id) continue;
    if (streaming_export_table_filter(filter, entry.tablet_id, mapping, paths)) {
      tablets.push_back(entry.tablet_id);
    }
  }
  std::sort(tablets.begin(), tablets.end());

  SnapshotPage page;
  page.snapshot = snapshot_ts.ts();
  if (tablets.empty()) {
    page.usage = tracker->gather_user_stats();
    quorva::metrics::log_distribution(*list_snapshot_page_documents(), 0);
    co_return page;
  }
  value::TabletId current = tablets.front();
  IndexId current_by_id = must_by_id(by_id, current);

  std::shared_ptr<DocumentStream> stream;
  {
    auto guard = co_await slot->mu.lock();
    const CacheKey key{snapshot_ts.ts(), tablets, current_by_id, cursor};
    if (slot->entry && slot->entry->first.matches(key)) {
      log::info(kTarget, "Resuming cached list_snapshot iterator");
      // Out of the slot first: a read-ahead that cannot be awaited takes its stream with it.
      CachedStream cached = std::move(slot->entry->second);
      slot->entry.reset();
      stream = co_await cached.take();
    } else {
      common::tracing::Span init_span = common::tracing::Span::enter_with_local_parent("list_snapshot_new_iterator");
      log::info(kTarget,
                "Initializing a new list_snapshot iterator (snapshot {}, {} tablets, cursor {})",
                snapshot_ts.ts().nanos(), tablets.size(), describe_cursor(cursor));
      slot->entry.reset();
      MultiTableIterator iterator = db.table_iterator(snapshot_ts, kScanPageRows).multi(tablets);
      stream = co_await init_stream(db, std::move(iterator), current, current_by_id, cursor);
    }
    slot->entry.reset();
  }

  size_t rows_read = 0;
  const auto started = db.runtime()->monotonic_now();
  const auto time_limit = *common::knobs::SNAPSHOT_LIST_TIME_LIMIT;
  std::vector<value::TabletId> remaining = tablets;
  bool keep_stream = false;
  // The current table's names and column filter, looked up at its first document.
  struct CurrentTable {
    ComponentPath component;
    value::TableName name;
    StreamingExportColumnSelection columns;
  };
  std::optional<CurrentTable> table;
  for (;;) {
    std::optional<DocumentOrIterator> item = co_await stream->next();
    if (!item) {
      throw errors::Error("into_stream_documents_in_table stream ended without returning the iterator");
    }
    if (auto* doc = std::get_if<cp::LatestDocument>(&*item)) {
      ++rows_read;
      if (doc->value.id().tablet_id != current) {
        throw errors::Error("Condition failed: the listed document belongs to the current table");
      }
      if (!table) {
        const value::TabletMetadata& meta = mapping.get_table_metadata(current);
        ComponentPath component = component_path_of(meta.table_namespace, paths);
        StreamingExportColumnSelection columns = filter.selection.column_filter(component, meta.name);
        table.emplace(CurrentTable{std::move(component), meta.name, std::move(columns)});
      }
      StreamingExportDocument filtered = table->columns.filter_document(doc->value);
      tracker->track_database_egress_v2(table->component, table->name, filtered.value.size(), false);
      tracker->track_database_egress_rows(table->component, table->name, 1, false);
      const value::ResolvedDocumentId id = doc->value.id();
      page.documents.push_back(
          SnapshotPageEntry{doc->ts, table->component, table->name, std::move(filtered)});
      if (rows_read < rows_read_limit && page.documents.size() < rows_returned_limit &&
          db.runtime()->monotonic_now() - started <= time_limit) {
        continue;
      }
      page.has_more = true;
      page.cursor = id;
      keep_stream = true;
      break;
    }
    MultiTableIterator iterator = std::get<MultiTableIterator>(std::move(*item));
    iterator.unregister_table(current);
    remaining.erase(remaining.begin());
    if (remaining.empty()) {
      page.has_more = false;
      break;
    }
    current = remaining.front();
    current_by_id = must_by_id(by_id, current);
    stream = std::make_shared<DocumentStream>();
    stream->stream = MultiTableIterator::into_stream_documents_in_table(std::move(iterator), current,
                                                                        current_by_id, std::nullopt);
    page.has_more = true;
    page.cursor = value::ResolvedDocumentId{
        current, value::DeveloperDocumentId(value::TableNumber::try_from(1), value::InternalId())};
    keep_stream = true;
    break;
  }
  if (keep_stream) {
    auto guard = co_await slot->mu.lock();
    // The next page's documents are read while this one is answered.
    std::unique_ptr<runtime::SpawnHandle> reading =
        db.runtime()->spawn(kListSnapshotReadAhead, read_ahead(stream, rows_returned_limit));
    slot->entry.emplace(CacheKey{snapshot_ts.ts(), remaining, current_by_id, page.cursor},
                        CachedStream{std::move(stream), std::move(reading)});
  }
  quorva::metrics::log_distribution(*list_snapshot_page_documents(), static_cast<double>(page.documents.size()));
  page.usage = tracker->gather_user_stats();
  co_return page;
}

// ---- Document deltas

runtime::Future<DocumentDeltasPage> document_deltas(const Database& db, Identity identity,
                                                    std::optional<Timestamp> cursor,
                                                    StreamingExportFilter filter,
                                                    size_t rows_read_limit,
                                                    size_t rows_returned_limit) {
  common::tracing::Span span = common::tracing::Span::enter_with_local_parent("Database::document_deltas");
  auto tracker = UsageStatsTracker::make();
  require_system_or_admin(identity, "document_deltas");
  if (rows_read_limit < rows_returned_limit) {
    throw errors::Error("Condition failed: `rows_read_limit >= rows_returned_limit`");
  }
  RepeatableTimestamp upper = RepeatableTimestamp::min();
  value::TableMapping mapping;
  std::map<ComponentId, ComponentPath> paths;
  {
    // Only fixes the snapshot: never committed.
    Transaction tx = co_await db.begin(identity);
    upper = tx.begin_timestamp();
    mapping = tx.table_mapping();
    paths = tx.component_registry().all_component_paths(tx.reads());
  }
  const DatabaseSnapshot latest = db.latest_database_snapshot();
  const cp::RepeatablePersistence persistence(latest.persistence_reader(), upper,
                                              latest.retention_validator());

  // Each table met in the log, looked up at its first row: its names and column filter, or
  // nothing for a table the filter leaves out.
  struct DeltaTable {
    ComponentPath component;
    value::TableName name;
    value::TableNumber number;
    StreamingExportColumnSelection columns;
  };
  std::map<value::TabletId, std::optional<DeltaTable>> tables;
  DocumentDeltasPage page;
  size_t rows_read = 0;
  std::optional<Timestamp> last_ts;
  const bool empty_range = cursor && *cursor == Timestamp::max();
  const Timestamp start = cursor ? (empty_range ? Timestamp::max() : cursor->succ()) : Timestamp::min();
  if (!empty_range) {
    cp::BoxStream<cp::DocumentLogEntry> stream = persistence.load_documents(
        cp::TimestampRange::inclusive(start, Timestamp::max()), common::interval::Order::Asc);
    for (;;) {
      std::optional<cp::DocumentLogEntry> row;
      try {
        row = co_await stream->next();
      } catch (const errors::Error& e) {
        if (!errors::is_out_of_retention(e)) throw;
        bad_request(
            "InvalidWindowToReadDocuments",
            fmt::format("Trying to synchronize from timestamp {}, which is older than the "
                        "database’s retention window. This may happen if you paused your Fivetran "
                        "or Airbyte connector for a long period of time. Please perform a full "
                        "sync of the connector. See "
                        "https://fivetran.com/docs/using-fivetran/features/data-blocking-column-hashing/"
                        "how-to-trigger-historical-re-sync or "
                        "https://docs.airbyte.com/operator-guides/refreshes",
                        start.nanos()));
      }
      if (!row) break;
      ++rows_read;
      if (last_ts && row->ts > *last_ts) {
        page.has_more = true;
        break;
      }
      if (!last_ts && rows_read >= rows_read_limit) last_ts = row->ts;
      const value::TabletId tablet = row->id.table();
      auto known = tables.find(tablet);
      if (known == tables.end()) {
        std::optional<DeltaTable> entry;
        if (streaming_export_table_filter(filter, tablet, mapping, paths)) {
          const value::TabletMetadata& meta = mapping.get_table_metadata(tablet);
          ComponentPath component = component_path_of(meta.table_namespace, paths);
          StreamingExportColumnSelection columns = filter.selection.column_filter(component, meta.name);
          entry.emplace(DeltaTable{std::move(component), meta.name, meta.number, std::move(columns)});
        }
        known = tables.emplace(tablet, std::move(entry)).first;
      }
      if (!known->second) continue;
      const DeltaTable& table = *known->second;
      std::optional<StreamingExportDocument> doc;
      if (row->value) {
        doc = table.columns.filter_document(*row->value);
        tracker->track_database_egress_v2(table.component, table.name, doc->value.size(), false);
        tracker->track_database_egress_rows(table.component, table.name, 1, false);
      }
      page.deltas.push_back(DocumentDeltasEntry{
          row->ts, value::DeveloperDocumentId(table.number, row->id.internal_id()),
          table.component, table.name, std::move(doc)});
      if (!last_ts && page.deltas.size() >= rows_returned_limit) last_ts = row->ts;
    }
  }
  quorva::metrics::log_distribution(*document_deltas_read_documents(), static_cast<double>(rows_read));
  quorva::metrics::log_distribution(*document_deltas_returned_documents(), static_cast<double>(page.deltas.size()));
  page.cursor = last_ts ? *last_ts : upper.ts();
  page.usage = tracker->gather_user_stats();
  co_return page;
}

}  // namespace quorva::database

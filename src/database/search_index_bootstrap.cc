#include "database/search_index_bootstrap.h"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>

#include <boost/system/system_error.hpp>
#include <deque>

#include "base/log/log.h"
#include "common/errors/report.h"
#include "common/knobs/knobs.h"
#include "common/runtime/join_set.h"
#include "common/runtime/task_names.h"
#include "database/bootstrap_model/defaults.h"
#include "database/bootstrap_model/index_workers.h"
#include "errors/error_chain.h"
#include "metrics/lazy.h"
#include "metrics/registry.h"
#include "metrics/reporting.h"
#include "metrics/timer.h"
#include "value/sorting.h"

namespace quorva::database {

namespace cp = common::persistence;
namespace knobs = common::knobs;
namespace qm = quorva::metrics;
namespace si = common::search_index;
using common::bootstrap_model::IndexConfig;
using errors::Error;
using sync_types::Timestamp;

namespace {

constexpr std::string_view kTarget = "database::search_index_bootstrap";
// Lookups of fast-forward timestamps running at once.
constexpr size_t kLookupConcurrency = 20;
constexpr uint64_t kProgressEvery = 500;

constinit qm::Lazy<qm::HistogramVec> DATABASE_VECTOR_AND_SEARCH_BOOTSTRAP_SECONDS{[] {
  return qm::register_histogram_vec("database_vector_and_search_bootstrap_seconds",
                                    "Time to bootstrap vector and text indexes", {"status"});
}};
constinit qm::Lazy<qm::Histogram> SEARCH_AND_VECTOR_BOOTSTRAP_SECONDS{[] {
  return qm::register_histogram("search_and_vector_bootstrap_seconds",
                                "Time taken to bootstrap text and vector indexes");
}};
constinit qm::Lazy<qm::Counter> SEARCH_AND_VECTOR_BOOTSTRAP_REVISIONS_TOTAL{[] {
  return qm::register_counter("search_and_vector_bootstrap_revisions_total",
                              "Number of revisions loaded during text and vector bootstrap");
}};
constinit qm::Lazy<qm::Counter> SEARCH_AND_VECTOR_BOOTSTRAP_REVISIONS_BYTES{[] {
  return qm::register_counter("search_and_vector_bootstrap_revisions_bytes",
                              "Total size of revisions loaded during text and vector bootstrap");
}};
constinit qm::Lazy<qm::Counter> SEARCH_AND_VECTOR_BOOTSTRAP_DOCUMENTS_SKIPPED_TOTAL{[] {
  return qm::register_counter("search_and_vector_bootstrap_documents_skipped_total",
                              "Number of documents skipped during vector and text index bootstrap");
}};

// Drops the pairs of tables without text or vector indexes.
class IndexedTablesStream final : public cp::Stream<RevisionPair> {
 public:
  IndexedTablesStream(std::set<value::TabletId> tables, cp::BoxStream<RevisionPair> inner)
      : tables_(std::move(tables)), inner_(std::move(inner)) {}
  runtime::Future<std::optional<RevisionPair>> next() override {
    for (;;) {
      std::optional<RevisionPair> pair = co_await inner_->next();
      if (!pair.has_value()) co_return std::nullopt;
      if (tables_.contains(pair->id.table())) co_return pair;
      qm::log_counter(*SEARCH_AND_VECTOR_BOOTSTRAP_DOCUMENTS_SKIPPED_TOTAL, 1);
    }
  }

 private:
  std::set<value::TabletId> tables_;
  cp::BoxStream<RevisionPair> inner_;
};

// The start of replay and the memory index's first timestamp of an index with a disk snapshot at
// `snapshot_ts` and an optional fast-forward timestamp.
std::pair<Timestamp, Timestamp> snapshot_start(Timestamp snapshot_ts,
                                               std::optional<Timestamp> fast_forward) {
  const Timestamp start =
      fast_forward.has_value() && *fast_forward >= snapshot_ts ? *fast_forward : snapshot_ts;
  return {start, snapshot_ts.succ()};
}

// The prefix of `_index_worker_metadata.by_index_doc_id` keys of one index: its internal id text
// as a one-value key. (A plain function: g++ 12 cannot build the braced array in a coroutine.)
value::SortKeyBuffer index_doc_id_prefix(const IndexId& id) {
  const std::optional<value::QuorvaValue> key[] = {value::QuorvaValue::string(id.to_string())};
  return value::values_to_bytes(key);
}

void check_committed(const common::types::WriteTimestamp& start, std::string_view kind) {
  if (start.is_pending()) {
    throw Error(fmt::format(
        "Found a pending write timestamp for {} memory index created during bootstrapping. This "
        "should always be a committed timestamp.",
        kind));
  }
}

}  // namespace

cp::BoxStream<RevisionPair> stream_revision_pairs_for_indexes(
    std::set<value::TabletId> tables, const cp::RepeatablePersistence& persistence,
    cp::TimestampRange range) {
  return std::make_unique<IndexedTablesStream>(
      std::move(tables),
      persistence.load_revision_pairs(std::nullopt, range, common::interval::Order::Asc));
}

void TextIndexBootstrapData::update(const RevisionPair& pair) {
  check_committed(memory_index.min_ts(), "search");
  if (pair.ts() < *memory_index.min_ts().committed_ts()) return;
  const common::document::ResolvedDocument* old_doc = pair.prev_document();
  const common::document::ResolvedDocument* new_doc = pair.document() ? &*pair.document() : nullptr;
  std::optional<std::vector<search::DocumentTerm>> old_terms;
  if (old_doc != nullptr) old_terms = schema->index_into_terms(*old_doc);
  std::optional<std::pair<std::vector<search::DocumentTerm>, double>> new_value;
  if (new_doc != nullptr) {
    new_value.emplace(schema->index_into_terms(*new_doc), new_doc->creation_time().value());
  }
  memory_index.update(pair.id.internal_id(), common::types::WriteTimestamp::committed(pair.ts()),
                      old_terms ? &*old_terms : nullptr, new_value ? &*new_value : nullptr);
}

search::TextIndex TextIndexBootstrapData::into_text_index() && {
  const auto info = [&](const si::TextIndexSnapshot& snapshot) {
    return search::SnapshotInfo{std::move(memory_index), search::DiskIndex::try_from(snapshot.data),
                                snapshot.ts, snapshot.version};
  };
  if (const auto* b = std::get_if<si::TextIndexState::Backfilled>(&disk_state.v)) {
    return search::TextIndex{search::TextIndex::Backfilled{info(b->snapshot)}};
  }
  if (const auto* s = std::get_if<si::TextIndexState::SnapshottedAt>(&disk_state.v)) {
    return search::TextIndex{search::TextIndex::SnapshottedAt{info(s->snapshot)}};
  }
  return search::TextIndex{search::TextIndex::Backfilling{std::move(memory_index)}};
}

void VectorIndexBootstrapData::update(const RevisionPair& pair) const {
  check_committed(memory_index_start, "vector");
  if (pair.ts() < *memory_index_start.committed_ts()) return;
  // The vector engine's memory index takes the old and new vectors here once it keeps any.
}

IndexesToBootstrap IndexesToBootstrap::create(
    RepeatableTimestamp upper_bound,
    const std::vector<std::pair<indexing::SharedIndexDocument, std::optional<Timestamp>>>&
        indexes) {
  IndexesToBootstrap out;
  out.oldest_index_ts = upper_bound.ts();
  for (const auto& [index, fast_forward] : indexes) {
    const IndexId id(index->id().developer_id.internal_id());
    const value::TabletId tablet = index->value().name.table();
    const IndexConfig& config = index->value().config;
    if (const auto* text = std::get_if<IndexConfig::Text>(&config.v)) {
      const si::TextIndexSnapshot* snapshot = nullptr;
      if (const auto* b = std::get_if<si::TextIndexState::Backfilled>(&text->on_disk_state.v)) {
        snapshot = &b->snapshot;
      } else if (const auto* s =
                     std::get_if<si::TextIndexState::SnapshottedAt>(&text->on_disk_state.v)) {
        snapshot = &s->snapshot;
      }
      Timestamp first = upper_bound.ts().succ();
      if (snapshot != nullptr) {
        auto [start, memory_start] = snapshot_start(snapshot->ts, fast_forward);
        out.oldest_index_ts = std::min(out.oldest_index_ts, start);
        first = memory_start;
        if (snapshot->data.is_unknown()) {
          throw Error(fmt::format("Unrecognized state: {}", si::debug_string(snapshot->data)));
        }
      }
      out.table_to_text_indexes[tablet].push_back(TextIndexBootstrapData{
          id, text->on_disk_state,
          search::MemoryTextIndex(common::types::WriteTimestamp::committed(first)),
          std::make_shared<const search::LumivarSearchIndexSchema>(
              search::LumivarSearchIndexSchema::make(text->spec))});
    } else if (const auto* vector = std::get_if<IndexConfig::Vector>(&config.v)) {
      const si::VectorIndexSnapshot* snapshot = nullptr;
      if (const auto* b = std::get_if<si::VectorIndexState::Backfilled>(&vector->on_disk_state.v)) {
        snapshot = &b->snapshot;
      } else if (const auto* s =
                     std::get_if<si::VectorIndexState::SnapshottedAt>(&vector->on_disk_state.v)) {
        snapshot = &s->snapshot;
      }
      // Without a disk snapshot the memory index begins two steps past the bound.
      Timestamp first = upper_bound.ts().succ().succ();
      if (snapshot != nullptr) {
        auto [start, memory_start] = snapshot_start(snapshot->ts, fast_forward);
        out.oldest_index_ts = std::min(out.oldest_index_ts, start);
        first = memory_start;
      }
      out.table_to_vector_indexes[tablet].push_back(VectorIndexBootstrapData{
          id, vector->on_disk_state, common::types::WriteTimestamp::committed(first)});
    }
  }
  return out;
}

std::set<value::TabletId> IndexesToBootstrap::tables_with_indexes() const {
  std::set<value::TabletId> out;
  for (const auto& [tablet, indexes] : table_to_text_indexes) out.insert(tablet);
  for (const auto& [tablet, indexes] : table_to_vector_indexes) out.insert(tablet);
  return out;
}

runtime::Future<void> IndexesToBootstrap::bootstrap(const cp::RepeatablePersistence& persistence) {
  qm::Timer timer(*SEARCH_AND_VECTOR_BOOTSTRAP_SECONDS);
  const auto started = std::chrono::steady_clock::now();
  const Timestamp upper = persistence.upper_bound().ts();
  const cp::TimestampRange range =
      oldest_index_ts == Timestamp::max()
          ? cp::TimestampRange::half_open(Timestamp::max(), Timestamp::max())
          : cp::TimestampRange::inclusive(oldest_index_ts.succ(), upper);
  cp::BoxStream<RevisionPair> pairs =
      stream_revision_pairs_for_indexes(tables_with_indexes(), persistence, range);
  log::info(kTarget, "Starting search index bootstrap at {} with upper bound {}",
            oldest_index_ts.display(), upper.display());
  uint64_t revisions = 0;
  uint64_t bytes = 0;
  for (;;) {
    std::optional<RevisionPair> pair = co_await pairs->next();
    if (!pair.has_value()) break;
    ++revisions;
    if (pair->document().has_value()) bytes += pair->document()->size();
    const value::TabletId tablet = pair->id.table();
    if (auto it = table_to_vector_indexes.find(tablet); it != table_to_vector_indexes.end()) {
      for (const auto& index : it->second) index.update(*pair);
    }
    if (auto it = table_to_text_indexes.find(tablet); it != table_to_text_indexes.end()) {
      for (auto& index : it->second) index.update(*pair);
    }
    if (revisions % kProgressEvery == 0) {
      const double span = static_cast<double>(upper.nanos() - oldest_index_ts.nanos());
      const double done = static_cast<double>(pair->ts().nanos() - oldest_index_ts.nanos());
      log::info(kTarget, "Processed ts {}, estimated progress: ({:.1f}%)", pair->ts().display(),
                span > 0 ? 100.0 * done / span : 100.0);
    }
  }
  log::info(kTarget, "Loaded {} revisions ({} bytes) in {}.", revisions, bytes,
            qm::format_duration(std::chrono::steady_clock::now() - started));
  qm::log_counter(*SEARCH_AND_VECTOR_BOOTSTRAP_REVISIONS_TOTAL, revisions);
  qm::log_counter(*SEARCH_AND_VECTOR_BOOTSTRAP_REVISIONS_BYTES, bytes);
}

IndexesToBootstrap::Finished IndexesToBootstrap::finish() && {
  std::set<value::TabletId> tables = tables_with_indexes();
  TextIndexManager::Map text;
  for (auto& [tablet, indexes] : table_to_text_indexes) {
    for (TextIndexBootstrapData& index : indexes) {
      const IndexId id = index.index_id;
      text.insert_or_assign(id, std::move(index).into_text_index());
    }
  }
  // The vector manager holds no per-index state yet (search_index_managers.h).
  return Finished{TextIndexManager::ready(std::move(text)), VectorIndexManager::ready(),
                  std::move(tables)};
}

SearchIndexBootstrapWorker::SearchIndexBootstrapWorker(runtime::RuntimePtr runtime,
                                                       indexing::IndexRegistry index_registry,
                                                       cp::RepeatablePersistence persistence,
                                                       value::NamespacedTableMapping table_mapping,
                                                       CommitterClient committer_client)
    : runtime_(std::move(runtime)),
      index_registry_(std::move(index_registry)),
      persistence_(std::move(persistence)),
      table_mapping_(std::move(table_mapping)),
      committer_client_(std::move(committer_client)),
      backoff_(sync_types::Duration::from_millis(10), sync_types::Duration::from_secs(5)) {}

runtime::Future<std::optional<Timestamp>> SearchIndexBootstrapWorker::fast_forward_ts(
    indexing::SharedIndexDocument index) {
  const value::TabletId metadata_table =
      table_mapping_.id(bootstrap_model::IndexWorkerMetadataTable::table_name()).tablet_id;
  const indexing::Index* by_index =
      index_registry_.get_enabled(common::types::TabletIndexName::create(
          metadata_table, bootstrap_model::INDEX_DOC_ID_INDEX().name().descriptor()));
  if (by_index == nullptr) throw Error("`_index_worker_metadata.by_index_doc_id` is missing");
  value::SortKeyBuffer prefix =
      index_doc_id_prefix(IndexId(index->id().developer_id.internal_id()));
  cp::PersistenceSnapshot snapshot = persistence_.read_snapshot(persistence_.upper_bound());
  cp::BoxStream<cp::IndexScanItem> rows = snapshot.index_scan(
      by_index->id(), metadata_table,
      common::interval::Interval::prefix(common::interval::BinaryKey(std::move(prefix))),
      common::interval::Order::Asc, 100);
  std::optional<cp::IndexScanItem> first = co_await rows->next();
  if (!first.has_value()) co_return std::nullopt;
  const common::document::ResolvedDocument& doc = first->second.value;
  try {
    co_return bootstrap_model::IndexWorkerMetadataRecord::from_object(doc.value())
        .index_metadata.metadata.fast_forward_ts;
  } catch (Error& e) {
    throw std::move(e).context(fmt::format("Failed to parse document id: {}", doc.id().display()));
  }
}

runtime::Future<IndexesToBootstrap> SearchIndexBootstrapWorker::bootstrap() {
  // Fails here when the bound has left the retention window.
  persistence_.read_snapshot(persistence_.upper_bound());
  std::vector<indexing::SharedIndexDocument> records =
      index_registry_.all_text_and_vector_indexes();
  std::vector<std::pair<indexing::SharedIndexDocument, std::optional<Timestamp>>> indexes;
  runtime::JoinSet<std::pair<indexing::SharedIndexDocument, std::optional<Timestamp>>> lookups;
  auto lookup = [](SearchIndexBootstrapWorker* self, indexing::SharedIndexDocument index)
      -> runtime::Future<std::pair<indexing::SharedIndexDocument, std::optional<Timestamp>>> {
    std::optional<Timestamp> ts = co_await self->fast_forward_ts(index);
    co_return std::make_pair(std::move(index), ts);
  };
  size_t next = 0;
  while (next < records.size() || !lookups.empty()) {
    while (next < records.size() && lookups.size() < kLookupConcurrency) {
      lookups.spawn(runtime::task_names::kGetIndexFuts, lookup(this, records[next++]));
    }
    std::optional<
        runtime::TaskOutcome<std::pair<indexing::SharedIndexDocument, std::optional<Timestamp>>>>
        outcome = co_await lookups.join_next();
    if (outcome.has_value()) indexes.push_back(std::move(*outcome).get());
  }
  IndexesToBootstrap to_bootstrap = IndexesToBootstrap::create(persistence_.upper_bound(), indexes);
  co_await to_bootstrap.bootstrap(persistence_);
  co_return to_bootstrap;
}

runtime::Future<void> SearchIndexBootstrapWorker::start() {
  qm::StatusTimer timer(*DATABASE_VECTOR_AND_SEARCH_BOOTSTRAP_SECONDS);
  for (;;) {
    std::optional<Error> failure;
    try {
      IndexesToBootstrap indexes = co_await bootstrap();
      IndexesToBootstrap::Finished finished = std::move(indexes).finish();
      co_await committer_client_.finish_search_and_vector_bootstrap(
          std::move(finished.text), std::move(finished.vector), std::move(finished.tables),
          persistence_.upper_bound().ts());
      log::info(kTarget, "SearchIndexBoostrapWorker finished!");
      timer.finish();
      co_return;
    } catch (const boost::system::system_error&) {
      throw;
    } catch (...) {
      failure.emplace(errors::current_exception_as_error());
    }
    auto rng = runtime_->rng();
    const sync_types::Duration delay = backoff_.fail(*rng);
    const auto delay_ms = delay.to_chrono().count() / 1'000'000;
    if (errors::is_occ(*failure) && backoff_.failures() <= *knobs::UDF_EXECUTOR_OCC_MAX_RETRIES) {
      log::trace(kTarget,
                 "SearchIndexBoostrapWorker occed, retrying. num_failures: {}, backoff: {}ms",
                 backoff_.failures(), delay_ms);
    } else {
      failure->context("SearchAndVectorBootstrapWorker died");
      co_await errors::report_error(*failure);
      log::error(kTarget, "SearchIndexBoostrapWorker died, num_failures: {}. Backing off for {}ms",
                 backoff_.failures(), delay_ms);
    }
    co_await runtime_->wait(delay.to_chrono());
  }
}

}  // namespace quorva::database

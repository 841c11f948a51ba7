// The database's vector search: one attempt at a snapshot, and the retrying search that actions
// use.
#include <fmt/format.h>

// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/log/log.h"
#include "common/knobs/knobs.h"
#include "common/runtime/propagate_tracing_blocking.h"
#include "database/database.h"
#include "database/metrics.h"
#include "database/reads.h"
#include "errors/error_chain.h"
#include "metrics/timer.h"

namespace quorva::database {

namespace {

constexpr std::string_view kTarget = "database::database";

constexpr sync_types::Duration kVectorSearchInitialBackoff = sync_types::Duration::from_millis(150);
constexpr sync_types::Duration kVectorSearchMaxBackoff = sync_types::Duration::from_millis(2500);

// Stands in for a missing disk-segment searcher: an index without disk segments still answers.
class MissingVectorSearcher final : public vector::VectorSearcher {
 public:
  runtime::Future<std::vector<vector::VectorSearchQueryResult>> execute_multi_segment_vector_query(
      std::shared_ptr<storage::Storage>, std::vector<common::search_index::FragmentedVectorSegmentPaths>,
      vector::BrenixSchema, vector::CompiledVectorSearch, uint32_t,
      common::types::SearchIndexMetricLabels) override {
    std::optional<std::vector<vector::VectorSearchQueryResult>> none;
    if (!none) throw errors::Error("searcher not initialized");
    co_return std::move(*none);
  }
  runtime::Future<common::search_index::FragmentedVectorSegment> execute_vector_compaction(
      std::shared_ptr<storage::Storage>, std::vector<common::search_index::FragmentedVectorSegmentPaths>,
      size_t, common::types::SearchIndexMetricLabels) override {
    std::optional<common::search_index::FragmentedVectorSegment> none;
    if (!none) throw errors::Error("searcher not initialized");
    co_return std::move(*none);
  }
};

}  // namespace

runtime::Future<VectorSearchOutcome> Database::vector_search_at_ts(
    vector::VectorSearch search, common::types::RepeatableTimestamp ts) const {
  quorva::metrics::StatusTimer timer(*metrics::DATABASE_VECTOR_SEARCH_QUERY_SECONDS);
  std::shared_ptr<UsageStatsTracker> usage = UsageStatsTracker::make();
  const DatabaseSnapshot view = snapshot(ts);
  const Snapshot& snap = view.snapshot();
  const common::components::ComponentId component = search.component_id;
  const value::TableNamespace ns = component.is_root()
                                       ? value::TableNamespace::global()
                                       : value::TableNamespace::by_component(component);
  const value::NamespacedTableMapping mapping = snap.table_mapping().namespace_view(ns);
  const value::TableName table = search.index_name.table();
  // No such table: nothing to find. The timer is left unfinished (status "error").
  if (!mapping.name_exists(table)) co_return VectorSearchOutcome{{}, usage->gather_user_stats()};
  const value::TabletIdAndTableNumber ids = mapping.id(table);
  const indexing::Index index = snap.index_registry.require_enabled(
      search.index_name.map_table([&](const value::TableName&) { return ids.tablet_id; }),
      search.index_name);
  const uint64_t pricing_size = index.config().estimate_pricing_size_bytes();
  const uint64_t dimensions = search.vector.size();
  // Queries are counted per index, keyed "table.descriptor".
  const std::string index_key = search.index_name.to_string();
  vector::InternalVectorSearch internal = std::move(search).resolve(mapping);
  if (search_storage() == nullptr) throw errors::Error("search_storage not initialized");
  static MissingVectorSearcher missing;
  vector::VectorSearcher* searcher = vector_searcher();
  if (searcher == nullptr) searcher = &missing;
  // The searcher reads disk segments on its own pools; the snapshot is held by this frame
  // meanwhile.
  auto searching = snap.vector_indexes.vector_search(index, std::move(internal), *searcher,
                                                     search_storage(),
                                                     *common::knobs::ORVENDALE_CLUSTER_NAME);
  std::vector<vector::VectorSearchQueryResult> hits = co_await std::move(searching);
  std::vector<vector::PublicVectorSearchQueryResult> results;
  results.reserve(hits.size());
  for (const vector::VectorSearchQueryResult& hit : hits) {
    results.push_back(vector::PublicVectorSearchQueryResult::from(hit, ids.table_number));
  }
  TransactionReadSet scratch_reads;
  const common::components::ComponentPath path =
      snap.component_registry.must_component_path(component, scratch_reads);
  usage->track_vector_egress(path, table, kVectorSearchHitEgressBytes * results.size());
  usage->track_vector_query(path, index_key, pricing_size, dimensions);
  timer.finish();
  co_return VectorSearchOutcome{std::move(results), usage->gather_user_stats()};
}

runtime::Future<VectorSearchOutcome> Database::vector_search(common::identity::Identity identity,
                                                             vector::VectorSearch search) const {
  (void)identity;
  quorva::metrics::CancelableTimer timer(
      *metrics::DATABASE_VECTOR_SEARCH_WITH_RETRIES_QUERY_SECONDS);
  sync_types::Backoff backoff(kVectorSearchInitialBackoff, kVectorSearchMaxBackoff);
  std::optional<errors::Error> last_error;
  while (backoff.failures() < kVectorSearchMaxAttempts) {
    const common::types::RepeatableTimestamp ts = now_ts_for_reads();
    std::optional<errors::Error> failure;
    try {
      VectorSearchOutcome outcome = co_await vector_search_at_ts(search, ts);
      timer.finish(true);
      co_return outcome;
    } catch (const errors::Error& e) {
      if (!errors::is_overloaded(e)) {
        timer.finish(false);
        throw;
      }
      failure.emplace(e);
    }
    const sync_types::Duration delay = backoff.fail(*runtime()->rng());
    last_error = std::move(failure);
    if (backoff.failures() >= kVectorSearchMaxAttempts) break;
    log::warn(kTarget, "Retrying vector search error: {}", last_error->chain());
    co_await runtime()->wait(delay.to_chrono());
  }
  timer.finish(false);
  if (!last_error.has_value())
    throw errors::Error("Exited vector_search() loop without any failure");
  throw std::move(*last_error);
}

}  // namespace quorva::database

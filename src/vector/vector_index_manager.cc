#include "vector/vector_index_manager.h"

// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "common/runtime/block_in_place.h"

#include <fmt/format.h>

#include "common/bootstrap_model/index_metadata.h"
#include "errors/error_chain.h"
#include "errors/error_metadata.h"
#include "metrics/reporting.h"
#include "vector/metrics.h"

namespace quorva::vector {

namespace {

using common::bootstrap_model::IndexConfig;
using common::bootstrap_model::TabletIndexMetadata;
using common::search_index::VectorIndexSnapshot;
using common::search_index::VectorIndexState;
using common::types::WriteTimestamp;
namespace m = ::quorva::metrics;

const IndexConfig::Vector* vector_config(const IndexConfig& c) {
  return std::get_if<IndexConfig::Vector>(&c.v);
}

errors::Error missing_index(const IndexId& id) {
  return errors::Error(fmt::format("Missing vector index for {}", id.debug_string()));
}

const VectorIndexSnapshot* snapshot_of(const VectorIndexState& s) {
  if (const auto* b = std::get_if<VectorIndexState::Backfilled>(&s.v)) return &b->snapshot;
  if (const auto* e = std::get_if<VectorIndexState::SnapshottedAt>(&s.v)) return &e->snapshot;
  return nullptr;
}

bool is_enabled(const VectorIndexState& s) {
  return std::holds_alternative<VectorIndexState::SnapshottedAt>(s.v);
}

}  // namespace

errors::Error vector_indexes_unavailable_error() {
  return errors::Error(errors::ErrorMetadata::feature_temporarily_unavailable(
      "VectorIndexesUnavailable",
      "Vector indexes are bootstrapping and not yet available for use"));
}

VectorIndexManager VectorIndexManager::bootstrap_index_metadata(
    const indexing::IndexRegistry& registry) {
  Map map;
  for (const indexing::SharedIndexDocument& doc : registry.all_vector_indexes()) {
    if (const auto* v = vector_config(doc->value().config)) {
      map.insert_or_assign(IndexId(doc->id().developer_id.internal_id()),
                           Entry{v->on_disk_state, std::nullopt});
    }
  }
  return VectorIndexManager(false, std::move(map));
}

void VectorIndexManager::insert(const IndexId& id, VectorIndexState state,
                                MemoryVectorIndex memory) {
  if (ready_) {
    indexes_.insert_or_assign(id, Entry{std::move(state), std::move(memory)});
  } else {
    indexes_.insert_or_assign(id, Entry{std::move(state), std::nullopt});
  }
}

void VectorIndexManager::update_state(const IndexId& id, VectorIndexState state,
                                      const VectorIndexSnapshot& snapshot) {
  Entry* entry = indexes_.find_mut(id);
  if (!ready_) {
    indexes_.insert_or_assign(id, Entry{std::move(state), std::nullopt});
    if (entry == nullptr) throw missing_index(id);
    return;
  }
  if (entry == nullptr) throw missing_index(id);
  // Truncate a copy first, so that a failure leaves the entry as it was.
  MemoryVectorIndex memory = *entry->memory_index;
  memory.truncate(snapshot.ts.succ());
  *entry = Entry{std::move(state), std::move(memory)};
}

void VectorIndexManager::update_index_metadata(const common::document::ResolvedDocument* deletion,
                                               const common::document::ResolvedDocument* insertion,
                                               const WriteTimestamp& ts) {
  if (insertion != nullptr && deletion == nullptr) {
    const auto md = TabletIndexMetadata::from_document(*insertion);
    const auto* v = vector_config(md.value().config);
    if (v == nullptr) return;
    const auto* b = std::get_if<VectorIndexState::Backfilling>(&v->on_disk_state.v);
    if (b == nullptr) {
      throw errors::Error(fmt::format("Inserted new search index that wasn't backfilling: {}",
                                      md.value().debug_string()));
    }
    insert(IndexId(insertion->id().developer_id.internal_id()), v->on_disk_state,
           MemoryVectorIndex(ts));
    m::log_counter(*VECTOR_UPDATE_INDEX_CREATED_TOTAL, 1);
    return;
  }
  if (deletion != nullptr && insertion == nullptr) {
    const auto md = TabletIndexMetadata::from_document(*deletion);
    if (vector_config(md.value().config) == nullptr) return;
    indexes_.erase(IndexId(deletion->id().developer_id.internal_id()));
    m::log_counter(*VECTOR_UPDATE_INDEX_DELETED_TOTAL, 1);
    return;
  }
  const auto old_md = TabletIndexMetadata::from_document(*deletion);
  const auto new_md = TabletIndexMetadata::from_document(*insertion);
  const auto* old_v = vector_config(old_md.value().config);
  const auto* new_v = vector_config(new_md.value().config);
  const auto invalid = [&] {
    return errors::Error(fmt::format("Invalid index type transition: {} to {}",
                                     old_md.value().debug_string(), new_md.value().debug_string()));
  };
  if (old_v == nullptr && new_v == nullptr) return;
  if (old_v == nullptr || new_v == nullptr) throw invalid();
  const IndexId id(insertion->id().developer_id.internal_id());
  const VectorIndexState& old_state = old_v->on_disk_state;
  const VectorIndexState& new_state = new_v->on_disk_state;

  if (const auto* b = std::get_if<VectorIndexState::Backfilling>(&new_state.v)) {
    if (b->backfill_state.cursor.has_value() && ready_) {
      Entry* entry = indexes_.find_mut(id);
      if (entry == nullptr) throw missing_index(id);
      MemoryVectorIndex memory = *entry->memory_index;
      memory.truncate(b->backfill_state.cursor->last_segment_ts.succ());
      entry->memory_index = std::move(memory);
    }
  }

  const bool old_backfilling = std::holds_alternative<VectorIndexState::Backfilling>(old_state.v);
  const bool new_backfilling = std::holds_alternative<VectorIndexState::Backfilling>(new_state.v);
  const VectorIndexSnapshot* s1 = snapshot_of(old_state);
  const VectorIndexSnapshot* s2 = snapshot_of(new_state);
  if (old_backfilling && new_backfilling) return;
  if (old_backfilling != new_backfilling && !(old_backfilling && !is_enabled(new_state))) {
    throw invalid();
  }
  bool apply = false;
  if (old_backfilling) {
    apply = true;  // Backfilling -> Backfilled
  } else if (is_enabled(old_state) && !is_enabled(new_state)) {
    // Disabling: the snapshot must stay as it was and the index be staged.
    if (!(s1->data == s2->data) || s1->ts != s2->ts) {
      throw errors::Error("Snapshot mismatch when disabling vector index");
    }
    if (!std::get<VectorIndexState::Backfilled>(new_state.v).staged) {
      throw errors::Error("Disabled vector index must be staged");
    }
    return;
  } else if (!is_enabled(old_state) && is_enabled(new_state)) {
    apply = true;
  } else {
    apply = s1->ts < s2->ts;
  }
  if (!apply) return;
  update_state(id, new_state, *s2);
  if (is_enabled(old_state)) {
    log_index_advanced();
  } else if (is_enabled(new_state)) {
    log_index_backfilled();
  } else {
    log_index_advanced();
  }
}

uint64_t VectorIndexManager::update(const indexing::IndexRegistry& registry,
                                    const common::document::ResolvedDocument* deletion,
                                    const common::document::ResolvedDocument* insertion,
                                    const WriteTimestamp& ts) {
  StatusTimer timer(*VECTOR_INDEX_MANAGER_UPDATE_SECONDS);
  timer.add_label({"index_update_type", "unknown"});
  const auto finish = [&](std::string_view type, uint64_t result) {
    timer.replace_label({"index_update_type", "unknown"}, {"index_update_type", type});
    timer.finish();
    return result;
  };
  if (deletion == nullptr && insertion == nullptr) return finish("none", 0);
  const common::document::ResolvedDocument& any = insertion != nullptr ? *insertion : *deletion;
  if (any.id().tablet_id == registry.index_table()) {
    update_index_metadata(deletion, insertion, ts);
    return finish("index_metadata", 0);
  }
  if (!ready_) return finish("none", 0);
  uint64_t total = 0;
  for (const indexing::Index& index : registry.vector_indexes_by_table(any.id().tablet_id)) {
    const auto* v = vector_config(index.config());
    if (v == nullptr) continue;
    const BrenixSchema schema = BrenixSchema::make(v->spec);
    std::optional<BrenixDocument> old_doc;
    std::optional<BrenixDocument> new_doc;
    if (deletion != nullptr) old_doc = schema.index(*deletion);
    if (insertion != nullptr) new_doc = schema.index(*insertion);
    total += 50 + 4 * static_cast<uint64_t>(schema.dimension());
    Entry* entry = indexes_.find_mut(index.id());
    if (entry == nullptr) throw missing_index(index.id());
    entry->memory_index->update(any.id().developer_id.internal_id(), ts,
                                old_doc ? &*old_doc : nullptr, new_doc ? &*new_doc : nullptr);
  }
  return finish("document", total);
}

const VectorIndexManager::Entry* VectorIndexManager::require_ready_index(const IndexId& id) const {
  if (!ready_) throw vector_indexes_unavailable_error();
  return indexes_.find(id);
}

std::optional<uint64_t> VectorIndexManager::num_transactions(const IndexId& id) const {
  const Entry* e = require_ready_index(id);
  if (e == nullptr) return std::nullopt;
  return e->memory_index->num_transactions();
}

std::vector<std::pair<IndexId, uint64_t>> VectorIndexManager::flushable_in_memory_index_sizes()
    const {
  std::vector<std::pair<IndexId, uint64_t>> out;
  if (!ready_) return out;
  for (const auto& [id, entry] : indexes_) {
    if (!std::holds_alternative<VectorIndexState::Backfilling>(entry.state.v)) {
      out.emplace_back(id, entry.memory_index->size());
    }
  }
  return out;
}

std::vector<std::pair<IndexId, uint64_t>> VectorIndexManager::backfilled_and_enabled_index_sizes()
    const {
  if (!ready_) throw vector_indexes_unavailable_error();
  std::vector<std::pair<IndexId, uint64_t>> out;
  for (const auto& [id, entry] : indexes_) out.emplace_back(id, entry.memory_index->size());
  return out;
}

runtime::Future<std::vector<VectorSearchQueryResult>> VectorIndexManager::vector_search(
    const indexing::Index& index, InternalVectorSearch query, VectorSearcher& searcher,
    std::shared_ptr<storage::Storage> search_storage, const std::string& cluster) const {
  StatusTimer timer = search_timer(cluster);
  // Filled before the disk search is awaited (outside the try block: a co_await may not sit in a
  // handler, and errors of the steps before it are classified the same way).
  std::optional<CompiledVectorSearch> compiled_query;
  std::optional<BrenixSchema> index_schema;
  std::set<value::InternalId> updated_ids;
  const std::vector<common::search_index::FragmentedVectorSegment>* segment_list = nullptr;
  sync_types::Timestamp snapshot_ts = sync_types::Timestamp::min();
  const Entry* ready = nullptr;
  try {
    const auto* v = vector_config(index.config());
    if (v == nullptr) {
      throw errors::Error(errors::ErrorMetadata::bad_request(
          "IndexNotAVectorIndexError",
          fmt::format("Index {} is not a vector index", query.printable_index_name().to_string())));
    }
    const Entry* entry = require_ready_index(index.id());
    if (entry == nullptr) {
      throw errors::Error(fmt::format("Vector index {} not available", index.id().debug_string()));
    }
    const BrenixSchema schema = BrenixSchema::make(v->spec);
    const auto* enabled = std::get_if<VectorIndexState::SnapshottedAt>(&entry->state.v);
    const std::vector<common::search_index::FragmentedVectorSegment>* segments =
        enabled != nullptr ? enabled->snapshot.data.segments() : nullptr;
    if (segments == nullptr) throw indexing::index_backfilling_error(query.printable_index_name());
    const sync_types::Timestamp t = enabled->snapshot.ts;
    compiled_query.emplace(schema.compile(std::move(query)));
    index_schema.emplace(schema);
    updated_ids = entry->memory_index->updated_matches(t, *compiled_query);
    segment_list = segments;
    snapshot_ts = t;
    ready = entry;
  } catch (errors::Error& e) {
    if (errors::is_bad_request(e)) timer.finish_developer_error();
    throw;
  }
  const CompiledVectorSearch& compiled = *compiled_query;
  const auto delta = static_cast<uint32_t>(updated_ids.size());
  log_orvendale_overfetch_delta(delta);

  StatusTimer client_timer = orvendale_client_execute_timer(false, cluster);
  std::vector<VectorSearchQueryResult> disk;
  if (!segment_list->empty()) {
    std::vector<common::search_index::FragmentedVectorSegmentPaths> paths;
    paths.reserve(segment_list->size());
    for (const auto& s : *segment_list) paths.push_back(s.to_paths_proto());
    auto searching = searcher.execute_multi_segment_vector_query(
        std::move(search_storage), std::move(paths), *index_schema, compiled, delta,
        common::types::SearchIndexMetricLabels{});
    disk = co_await std::move(searching);
  }
  log_num_segments_searched_total(segment_list->size());
  finish_orvendale_client_execute(std::move(client_timer), disk.size());

  std::vector<VectorSearchQueryResult> combined = runtime::block_in_place([&] {
    std::vector<VectorSearchQueryResult> out;
    out.reserve(disk.size() + compiled.limit);
    for (const VectorSearchQueryResult& r : disk) {
      if (!updated_ids.contains(r.id)) out.push_back(r);
    }
    for (VectorSearchQueryResult& r : ready->memory_index->query(snapshot_ts, compiled)) out.push_back(r);
    sort_descending(out);
    return out;
  });
  const size_t total = combined.size();
  if (combined.size() > compiled.limit) combined.resize(compiled.limit);
  log_num_discarded_revisions(total - combined.size());
  finish_search(std::move(timer), combined.size(), false);
  co_return combined;
}

}  // namespace quorva::vector

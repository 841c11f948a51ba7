#include "search/text_index_manager.h"

// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>

#include <set>

#include "base/log/log.h"
#include "common/bootstrap_model/index_metadata.h"
#include "common/tracing/span.h"
#include "errors/error_metadata.h"
#include "metrics/reporting.h"
#include "metrics/timer.h"
#include "search/metrics.h"

namespace quorva::search {

namespace {

using common::bootstrap_model::IndexConfig;
using common::bootstrap_model::TabletIndexMetadata;
using common::search_index::TextIndexState;
using common::types::WriteTimestamp;
namespace si = common::search_index;

constexpr std::string_view kTarget = "search::text_index_manager";

const IndexConfig::Text* text_config(const IndexConfig& c) {
  return std::get_if<IndexConfig::Text>(&c.v);
}

[[noreturn]] void invalid_transition(
    const common::document::ParsedDocument<TabletIndexMetadata>& old_md,
    const common::document::ParsedDocument<TabletIndexMetadata>& new_md) {
  throw errors::Error(fmt::format("Invalid index type transition: {} to {}",
                                  old_md.value().debug_string(), new_md.value().debug_string()));
}

}  // namespace

errors::Error search_indexes_unavailable_error() {
  return errors::Error(errors::ErrorMetadata::feature_temporarily_unavailable(
      "SearchIndexesUnavailable", "Search indexes bootstrapping and not yet available for use"));
}

DiskIndex DiskIndex::try_from(const si::TextIndexSnapshotData& data) {
  const auto* segments = data.segments();
  if (segments == nullptr) {
    throw errors::Error(
        fmt::format("Unrecognized state: {}", data.unknown_object()->debug_string()));
  }
  return DiskIndex{*segments};
}

const MemoryTextIndex& TextIndex::memory_index() const {
  return std::visit(
      [](const auto& k) -> const MemoryTextIndex& {
        if constexpr (std::is_same_v<std::decay_t<decltype(k)>, Backfilling>) {
          return k.memory_index;
        } else {
          return k.snapshot.memory_index;
        }
      },
      v);
}

MemoryTextIndex& TextIndex::memory_index() {
  return const_cast<MemoryTextIndex&>(std::as_const(*this).memory_index());
}

void TextIndexManager::update_index_metadata(const common::document::ResolvedDocument* deleted,
                                             const common::document::ResolvedDocument* inserted,
                                             const WriteTimestamp& ts) {
  Map& map = *indexes_;
  if (inserted != nullptr && deleted == nullptr) {
    const auto md = TabletIndexMetadata::from_document(*inserted);
    const auto* text = text_config(md.value().config);
    if (text == nullptr) return;
    if (!std::holds_alternative<TextIndexState::Backfilling>(text->on_disk_state.v)) {
      throw errors::Error(fmt::format("Inserted new search index that wasn't backfilling: {}",
                                      md.value().debug_string()));
    }
    map.insert_or_assign(IndexId(inserted->id().developer_id.internal_id()),
                         TextIndex{TextIndex::Backfilling{MemoryTextIndex(ts)}});
    metrics::log_counter(*SEARCH_UPDATE_INDEX_CREATED_TOTAL, 1);
    return;
  }
  if (deleted != nullptr && inserted == nullptr) {
    const auto md = TabletIndexMetadata::from_document(*deleted);
    if (text_config(md.value().config) == nullptr) return;
    map.erase(IndexId(deleted->id().developer_id.internal_id()));
    metrics::log_counter(*SEARCH_UPDATE_INDEX_DELETED_TOTAL, 1);
    return;
  }
  const auto old_md = TabletIndexMetadata::from_document(*deleted);
  const auto new_md = TabletIndexMetadata::from_document(*inserted);
  const IndexId id(inserted->id().developer_id.internal_id());
  const auto* old_text = text_config(old_md.value().config);
  const auto* new_text = text_config(new_md.value().config);

  if (new_text != nullptr) {
    if (const auto* b = std::get_if<TextIndexState::Backfilling>(&new_text->on_disk_state.v)) {
      if (b->backfill_state.cursor.has_value()) {
        if (TextIndex* entry = map.find_mut(id)) {
          entry->memory_index().truncate(b->backfill_state.cursor->last_segment_ts.succ());
        }
      }
    }
  }
  if (old_text == nullptr && new_text == nullptr) return;
  if (old_text == nullptr || new_text == nullptr) invalid_transition(old_md, new_md);

  const auto& old_state = old_text->on_disk_state.v;
  const auto& new_state = new_text->on_disk_state.v;
  const bool old_enabled = std::holds_alternative<TextIndexState::SnapshottedAt>(old_state);
  const bool new_enabled = std::holds_alternative<TextIndexState::SnapshottedAt>(new_state);

  // Installs (first snapshot, `advancing` false) or advances the entry's disk snapshot.
  const auto install = [&](const si::TextIndexSnapshot& snapshot, bool advancing,
                           std::optional<sync_types::Timestamp> old_ts) {
    TextIndex* entry = map.find_mut(id);
    if (entry == nullptr) {
      throw errors::Error(fmt::format("Missing index for {}", inserted->id().display()));
    }
    if (advancing) {
      if (old_ts->nanos() > snapshot.ts.nanos()) {
        throw errors::Error("Condition failed: `old_snapshot.ts <= disk_index_ts`");
      }
    } else {
      const auto min = entry->memory_index().min_ts().committed_ts();
      if (!min || min->nanos() > snapshot.ts.nanos()) {
        throw errors::Error(
            "Condition failed: `memory_index.min_ts() <= "
            "WriteTimestamp::Committed(*disk_index_ts)`");
      }
    }
    DiskIndex disk = DiskIndex::try_from(snapshot.data);
    MemoryTextIndex memory = entry->memory_index();
    memory.truncate(snapshot.ts.succ());
    SnapshotInfo info{std::move(memory), std::move(disk), snapshot.ts, snapshot.version};
    if (new_enabled) {
      *entry = TextIndex{TextIndex::SnapshottedAt{std::move(info)}};
    } else {
      *entry = TextIndex{TextIndex::Backfilled{std::move(info)}};
    }
    if (!old_enabled && new_enabled) {
      log_index_backfilled();
    } else {
      log_index_advanced();
    }
  };

  if (std::holds_alternative<TextIndexState::Backfilling>(old_state)) {
    if (std::holds_alternative<TextIndexState::Backfilling>(new_state)) return;
    if (const auto* b = std::get_if<TextIndexState::Backfilled>(&new_state)) {
      install(b->snapshot, false, std::nullopt);
      return;
    }
    invalid_transition(old_md, new_md);
  }
  if (const auto* ob = std::get_if<TextIndexState::Backfilled>(&old_state)) {
    if (const auto* nb = std::get_if<TextIndexState::Backfilled>(&new_state)) {
      if (nb->snapshot.ts.nanos() > ob->snapshot.ts.nanos())
        install(nb->snapshot, true, ob->snapshot.ts);
      return;
    }
    if (const auto* ns = std::get_if<TextIndexState::SnapshottedAt>(&new_state)) {
      install(ns->snapshot, true, ob->snapshot.ts);
      return;
    }
    invalid_transition(old_md, new_md);
  }
  const auto& os = std::get<TextIndexState::SnapshottedAt>(old_state);
  if (const auto* nb = std::get_if<TextIndexState::Backfilled>(&new_state)) {
    if (!(nb->snapshot == os.snapshot)) {
      throw errors::Error("Snapshot mismatch when disabling text index");
    }
    if (!nb->staged) throw errors::Error("Disabled text index must be staged");
    return;
  }
  if (const auto* ns = std::get_if<TextIndexState::SnapshottedAt>(&new_state)) {
    if (ns->snapshot.ts.nanos() > os.snapshot.ts.nanos())
      install(ns->snapshot, true, os.snapshot.ts);
    return;
  }
  invalid_transition(old_md, new_md);
}

uint64_t TextIndexManager::update(const indexing::IndexRegistry& registry,
                                  const common::document::ResolvedDocument* deleted,
                                  const common::document::ResolvedDocument* inserted,
                                  const WriteTimestamp& ts) {
  if (is_bootstrapping() || (deleted == nullptr && inserted == nullptr)) return 0;
  metrics::StatusTimer timer(*SEARCH_INDEX_MANAGER_UPDATE_SECONDS);
  const common::document::ResolvedDocument& any = inserted != nullptr ? *inserted : *deleted;
  if (any.id().tablet_id == registry.index_table()) update_index_metadata(deleted, inserted, ts);

  uint64_t total = 0;
  for (const auto& part : {registry.enabled_indexes_for_table(any.id().tablet_id),
                           registry.pending_indexes_for_table(any.id().tablet_id)}) {
    for (const indexing::Index& index : part) {
      const auto* text = text_config(index.config());
      if (text == nullptr) continue;
      TextIndex* entry = indexes_->find_mut(index.id());
      if (entry == nullptr) continue;
      const LumivarSearchIndexSchema schema = LumivarSearchIndexSchema::make(text->spec);
      std::optional<std::vector<DocumentTerm>> old_terms;
      if (deleted != nullptr) old_terms = schema.index_into_terms(*deleted);
      std::optional<std::pair<std::vector<DocumentTerm>, double>> new_value;
      if (inserted != nullptr) {
        new_value.emplace(schema.index_into_terms(*inserted), inserted->creation_time().value());
      }
      entry->memory_index().update(any.id().developer_id.internal_id(), ts,
                                   old_terms ? &*old_terms : nullptr,
                                   new_value ? &*new_value : nullptr);
      if (inserted != nullptr) total += schema.estimate_size(*inserted);
    }
  }
  timer.finish();
  return total;
}

const SnapshotInfo& TextIndexManager::get_snapshot_info(
    const IndexId& id, const common::types::IndexName& printable_name) const {
  if (is_bootstrapping()) throw search_indexes_unavailable_error();
  const TextIndex* entry = indexes_->find(id);
  if (entry == nullptr) {
    throw errors::Error(fmt::format("Search index {} not available", id.debug_string()));
  }
  const auto* enabled = std::get_if<TextIndex::SnapshottedAt>(&entry->v);
  if (enabled == nullptr ||
      enabled->snapshot.disk_index_version != si::TextSnapshotVersion::V2UseStringIds) {
    throw indexing::index_backfilling_error(printable_name);
  }
  return enabled->snapshot;
}

runtime::Future<SearchCandidates> TextIndexManager::run_compiled_query(
    IndexId id, common::types::IndexName printable_name, CompiledQuery query,
    std::shared_ptr<Searcher> searcher, std::shared_ptr<storage::Storage> search_storage,
    common::types::SearchIndexMetricLabels labels) const {
  if (query.text_query.empty()) {
    log::debug(kTarget, "Skipping empty search query");
    co_return SearchCandidates{};
  }
  const SnapshotInfo& info = get_snapshot_info(id, printable_name);
  std::vector<FragmentedTextStorageKeys> keys;
  for (const auto& s : info.disk_index.segments) keys.push_back(FragmentedTextStorageKeys::from(s));
  TextSearchInputs in{std::move(query.text_query),
                      std::move(query.filter_conditions),
                      info.memory_index,
                      info.disk_index_ts,
                      std::move(keys),
                      std::move(searcher),
                      std::move(search_storage),
                      std::move(labels)};
  auto span = common::tracing::Span::enter_with_local_parent(
      "search::LumivarSearchIndexSchema::search::{{closure}}");
  co_return co_await search(std::move(in));
}

std::optional<uint64_t> TextIndexManager::num_transactions(const IndexId& id) const {
  if (is_bootstrapping()) throw search_indexes_unavailable_error();
  const TextIndex* entry = indexes_->find(id);
  if (entry == nullptr || std::holds_alternative<TextIndex::Backfilling>(entry->v)) {
    return std::nullopt;
  }
  return entry->memory_index().num_statistics();
}

std::vector<std::pair<IndexId, uint64_t>> TextIndexManager::flushable_in_memory_index_sizes()
    const {
  std::vector<std::pair<IndexId, uint64_t>> out;
  if (is_bootstrapping()) return out;
  for (const auto& [id, entry] : *indexes_) {
    if (!std::holds_alternative<TextIndex::Backfilling>(entry.v)) {
      out.emplace_back(id, entry.memory_index().size());
    }
  }
  return out;
}

std::vector<std::pair<IndexId, uint64_t>> TextIndexManager::backfilled_and_enabled_index_sizes()
    const {
  if (is_bootstrapping()) throw search_indexes_unavailable_error();
  return flushable_in_memory_index_sizes();
}

}  // namespace quorva::search

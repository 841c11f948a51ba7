#include "search_index_workers/search_index_kind.h"

#include <set>
#include <utility>

#include "base/log/log.h"
#include "common/knobs/knobs.h"
#include "common/persistence/stream.h"
#include "lumivar/indexer/segment_writer.h"
#include "search/disk_index/upload.h"
#include "search/incremental_index/incremental_index.h"
#include "search/metrics.h"
#include "search_index_workers/doc_streams.h"
#include "search_index_workers/text_index_worker.h"
#include "search_index_workers/types.h"
#include "search_index_workers/vector_index_worker.h"
#include "text_search/text_index.h"
#include "text_search/tracker/deletion_tracker.h"
#include "text_search/tracker/search_memory_id_tracker.h"
#include "vector/brenix_segments.h"

// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quorva::search_index_workers {

namespace {
namespace cp = common::persistence;
namespace ii = search::incremental_index;
using common::document::ResolvedDocument;
using value::InternalId;

// The engine builder's memory budget.
constexpr uint64_t kTextWriterMemoryBudget = 10000000;

// What the per-pair handling keeps while one stream is consumed (build and delete merge).
struct TextPairState {
  std::set<InternalId> seen;
  std::set<InternalId> dangling;
  ii::SegmentStatisticsUpdates updates;
};

// Handles one revision pair; `index` is called for a document to add (builds only).
template <typename Index>
void handle_text_pair(const TextSearchIndex::Schema& schema, TextPairState& st,
                      ii::PreviousTextSegments& previous, const cp::RevisionPair& pair,
                      std::optional<sync_types::Timestamp> segments_ts, bool all_segments,
                      Index&& index) {
  const InternalId& id = pair.id.internal_id();
  if (st.seen.contains(id)) return;
  st.seen.insert(id);
  if (pair.rev.document) {
    if (st.dangling.erase(id) == 0) index(*pair.rev.document, pair.rev.ts);
  }
  if (!pair.prev_rev || !pair.prev_rev->document) return;
  if (segments_ts && pair.prev_rev->ts > *segments_ts) {
    st.dangling.insert(id);
    st.seen.erase(id);
    return;
  }
  std::optional<common::types::ObjectKey> key = previous.delete_document(id);
  if (!key && !all_segments) return;
  if (!key) throw errors::Error("Missing segment even though revision is not in our time bounds");
  auto it = previous.segments.find(*key);
  if (it == previous.segments.end()) throw errors::Error("Segment key not found");
  st.updates.on_document_deleted(it->second.segment, schema.index_into_terms(*pair.prev_rev->document));
}

void check_no_dangling(const TextPairState& st) {
  if (!st.dangling.empty()) {
    throw errors::Error(
        "Dangling deletes is not empty. A document was deleted that is not present in other "
        "segments nor in this stream");
  }
}

// The term ordinals of the recorded deletions, fetched and applied to the segments they name.
runtime::Future<void> apply_term_deletions(const BuildArgs& args,
                                           ii::PreviousTextSegments& previous,
                                           ii::SegmentStatisticsUpdates updates) {
  if (updates.by_segment.empty()) co_return;
  const common::types::SearchIndexMetricLabels labels;
  auto remapped = co_await ii::fetch_term_ordinals_and_remap_deletes(args.fetcher, args.storage,
                                                                     labels, std::move(updates));
  previous.update_term_deletion_metadata(std::move(remapped));
}

// The log stream of a kind, throttled by `limiter` in pages of the document page size.
template <typename T>
cp::BoxStream<T> limited(cp::BoxStream<T> stream, std::shared_ptr<runtime::RateLimiter> limiter) {
  return throttled(std::move(stream), std::move(limiter),
                   common::knobs::DEFAULT_DOCUMENTS_PAGE_SIZE.get());
}

}  // namespace

std::shared_ptr<runtime::RateLimiter> row_rate_limiter(runtime::RuntimePtr rt,
                                                       uint64_t pages_per_second) {
  const uint32_t rows =
      rows_per_second(common::knobs::DEFAULT_DOCUMENTS_PAGE_SIZE.get(), pages_per_second);
  return std::make_shared<runtime::RateLimiter>(std::move(rt), runtime::Quota::per_second(rows));
}

// ---- text ------------------------------------------------------------------------------------

std::map<common::types::IndexId, uint64_t> TextSearchIndex::get_index_sizes(
    const database::Snapshot& s) {
  std::map<common::types::IndexId, uint64_t> out;
  for (const auto& [id, size] : s.text_indexes.backfilled_and_enabled_index_sizes()) out[id] = size;
  return out;
}

TextSearchIndex::Change TextSearchIndex::from_scan(cp::DocumentLogEntry entry) {
  if (!entry.value) throw errors::Error("Document must exist");
  return Change{entry.id, cp::DocRevision{entry.ts, std::move(entry.value)}, std::nullopt};
}

TextSearchIndex::Stream TextSearchIndex::load_changes(
    const cp::RepeatablePersistence& reader, value::TabletId tablet, cp::TimestampRange range,
    cp::Order order, std::shared_ptr<runtime::RateLimiter> limiter) {
  return limited(reader.load_revision_pairs(tablet, range, order), std::move(limiter));
}

runtime::Future<std::optional<NewTextSegment>> TextSearchIndex::build_disk_index(
    const Schema& schema, std::filesystem::path index_path, Stream changes, Previous& previous,
    std::optional<sync_types::Timestamp> segments_ts, const BuildArgs& args) {
  const std::filesystem::path index_dir = index_path / "index_path";
  std::filesystem::create_directories(index_dir);
  lumivar::SingleSegmentIndexWriter writer(
      text_search::create_text_index_in_dir(index_dir.string(), schema.schema()),
      kTextWriterMemoryBudget);
  text_search::tracker::SearchMemoryIdTracker ids;
  TextPairState st;
  uint32_t added = 0;
  while (std::optional<cp::RevisionPair> pair = co_await changes->next()) {
    handle_text_pair(schema, st, previous, *pair, segments_ts, true,
                     [&](const ResolvedDocument& doc, sync_types::Timestamp ts) {
                       lumivar::Document d = schema.index_into_lumivar_document(doc, ts);
                       search::log_text_document_indexed(schema, d);
                       writer.add_document(d);
                       ids.set_link(doc.id().developer_id.internal_id(), added++);
                     });
  }
  check_no_dangling(st);
  co_await apply_term_deletions(args, previous, std::move(st.updates));
  if (added == 0) co_return std::nullopt;
  writer.finalize();
  search::disk_index::TextSegmentFiles files{index_dir, index_path / "id_tracker",
                                             index_path / "lumivar_alive_bitset",
                                             index_path / "deleted_terms"};
  text_search::tracker::MemoryDeletionTracker(added).write_to_path(files.alive_bitset,
                                                                   files.deleted_terms);
  std::move(ids).write(files.id_tracker);
  const uint64_t size =
      ii::get_size_blocking(files.index_dir) + ii::get_size_blocking(files.id_tracker) +
      ii::get_size_blocking(files.alive_bitset) + ii::get_size_blocking(files.deleted_terms);
  co_return NewTextSegment{std::move(files), added, size};
}

runtime::Future<void> TextSearchIndex::merge_deletes(Previous& previous, Stream changes,
                                                     const BuildArgs& args, const Schema& schema,
                                                     sync_types::Timestamp segments_ts,
                                                     bool all_segments) {
  TextPairState st;
  while (std::optional<cp::RevisionPair> pair = co_await changes->next()) {
    handle_text_pair(schema, st, previous, *pair, segments_ts, all_segments,
                     [](const ResolvedDocument&, sync_types::Timestamp) {});
  }
  check_no_dangling(st);
  co_await apply_term_deletions(args, previous, std::move(st.updates));
}

runtime::Future<TextSearchIndex::Previous> TextSearchIndex::download_previous_segments(
    storage::StoragePtr storage, std::vector<Segment> segments) {
  return download_previous_text_segments(std::move(storage), std::move(segments));
}

runtime::Future<std::vector<si::FragmentedTextSegment>> TextSearchIndex::upload_previous_segments(
    storage::StoragePtr storage, Previous previous) {
  return upload_previous_text_segments(std::move(storage), std::move(previous));
}

runtime::Future<si::FragmentedTextSegment> TextSearchIndex::upload_new_segment(
    runtime::RuntimePtr rt, storage::StoragePtr storage, NewSegment segment) {
  return search::disk_index::upload_text_segment(
      std::move(rt), std::move(storage), std::move(segment.files), segment.num_indexed_documents,
      segment.size_bytes_total);
}

runtime::Future<si::FragmentedTextSegment> TextSearchIndex::execute_compaction(
    std::shared_ptr<Searcher> searcher, storage::StoragePtr storage, Spec,
    std::vector<Segment> segments) {
  std::vector<search::FragmentedTextStorageKeys> keys;
  for (const Segment& s : segments) keys.push_back(search::FragmentedTextStorageKeys::from(s));
  const common::types::SearchIndexMetricLabels labels;
  co_return co_await searcher->execute_text_compaction(std::move(storage), std::move(keys), labels);
}

// ---- vector ----------------------------------------------------------------------------------

std::map<common::types::IndexId, uint64_t> VectorSearchIndex::get_index_sizes(
    const database::Snapshot& s) {
  std::map<common::types::IndexId, uint64_t> out;
  for (const auto& [id, size] : s.vector_indexes.backfilled_and_enabled_index_sizes()) {
    out[id] = size;
  }
  return out;
}

uint64_t VectorSearchIndex::estimate_document_size(const Schema& schema, const ResolvedDocument&) {
  return 4ull * schema.dimension();
}

VectorSearchIndex::Stream VectorSearchIndex::load_changes(
    const cp::RepeatablePersistence& reader, value::TabletId tablet, cp::TimestampRange range,
    cp::Order order, std::shared_ptr<runtime::RateLimiter> limiter) {
  return limited(reader.load_documents_from_table(tablet, range, order), std::move(limiter));
}

runtime::Future<std::optional<vector::VectorDiskSegmentValues>> VectorSearchIndex::build_disk_index(
    const Schema& schema, std::filesystem::path index_path, Stream changes, Previous& previous,
    std::optional<sync_types::Timestamp>, const BuildArgs& args) {
  vector::VectorSegmentBuilder builder(schema, previous);
  while (std::optional<cp::DocumentLogEntry> entry = co_await changes->next()) builder.add(*entry);
  co_return builder.finish(index_path, args.full_scan_threshold_kb);
}

runtime::Future<void> VectorSearchIndex::merge_deletes(Previous& previous, Stream changes,
                                                       const BuildArgs&, const Schema&,
                                                       sync_types::Timestamp, bool) {
  while (std::optional<cp::DocumentLogEntry> entry = co_await changes->next()) {
    previous.maybe_delete_quorva(entry->id.internal_id());
  }
}

runtime::Future<VectorSearchIndex::Previous> VectorSearchIndex::download_previous_segments(
    storage::StoragePtr storage, std::vector<Segment> segments) {
  return download_previous_vector_segments(std::move(storage), std::move(segments));
}

runtime::Future<std::vector<si::FragmentedVectorSegment>>
VectorSearchIndex::upload_previous_segments(storage::StoragePtr storage, Previous previous) {
  return upload_previous_vector_segments(std::move(storage), std::move(previous));
}

runtime::Future<si::FragmentedVectorSegment> VectorSearchIndex::upload_new_segment(
    runtime::RuntimePtr rt, storage::StoragePtr storage, NewSegment segment) {
  return upload_new_vector_segment(std::move(rt), std::move(storage), std::move(segment));
}

runtime::Future<si::FragmentedVectorSegment> VectorSearchIndex::execute_compaction(
    std::shared_ptr<Searcher> searcher, storage::StoragePtr storage, Spec spec,
    std::vector<Segment> segments) {
  std::vector<si::FragmentedVectorSegmentPaths> paths;
  for (const Segment& s : segments) paths.push_back(s.to_paths_proto());
  const common::types::SearchIndexMetricLabels labels;
  co_return co_await searcher->execute_vector_compaction(std::move(storage), std::move(paths),
                                                         spec.dimensions.get(), labels);
}

}  // namespace quorva::search_index_workers

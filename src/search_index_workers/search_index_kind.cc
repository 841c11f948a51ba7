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

// The whole stream; with a limiter, every row read takes a cell of it (a page of rows at a
// time), so the read goes no faster than the limiter allows.
template <typename T>
runtime::Future<std::vector<T>> collect_stream(cp::BoxStream<T> stream,
                                               runtime::RateLimiter* limiter) {
  if (limiter == nullptr) co_return co_await cp::collect(*stream);
  const uint32_t page = std::clamp<uint32_t>(common::knobs::DEFAULT_DOCUMENTS_PAGE_SIZE.get(), 1,
                                             limiter->burst_size());
  std::vector<T> out;
  uint32_t pending = 0;
  while (std::optional<T> item = co_await stream->next()) {
    out.push_back(std::move(*item));
    if (++pending == page) {
      co_await runtime::until_n_ready(*limiter, pending, false);
      pending = 0;
    }
  }
  if (pending > 0) co_await runtime::until_n_ready(*limiter, pending, false);
  co_return out;
}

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

runtime::Future<ii::PreviousTextSegments> download_text(storage::StoragePtr storage,
                                                        std::vector<si::FragmentedTextSegment> segs) {
  ii::PreviousTextSegments out;
  for (si::FragmentedTextSegment& s : segs) {
    common::types::ObjectKey key = s.segment_key;
    ii::UpdatableTextSegment u = co_await ii::UpdatableTextSegment::download(std::move(s), storage);
    out.segments.emplace(std::move(key), std::move(u));
  }
  co_return out;
}

// The term ordinals of the recorded deletions, applied, then the changed side files uploaded.
runtime::Future<std::vector<si::FragmentedTextSegment>> finish_text_deletes(
    const BuildArgs& args, ii::PreviousTextSegments previous, ii::SegmentStatisticsUpdates updates) {
  if (!updates.by_segment.empty()) {
    const common::types::SearchIndexMetricLabels labels;
    auto remapped = co_await ii::fetch_term_ordinals_and_remap_deletes(args.fetcher, args.storage,
                                                                       labels, std::move(updates));
    previous.update_term_deletion_metadata(std::move(remapped));
  }
  std::vector<si::FragmentedTextSegment> out;
  for (auto& [key, segment] : previous.segments) {
    out.push_back(co_await ii::UpdatableTextSegment::upload_metadata(std::move(segment), args.storage));
  }
  co_return out;
}

struct TextBuildOutput {
  std::optional<search::disk_index::TextSegmentFiles> files;
  uint64_t num_documents = 0;
  uint64_t size_bytes = 0;
  ii::PreviousTextSegments previous;
  ii::SegmentStatisticsUpdates updates;
};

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

runtime::Future<std::vector<TextSearchIndex::Change>> TextSearchIndex::read_log_newest_first(
    const cp::RepeatablePersistence& reader, value::TabletId tablet, cp::TimestampRange range,
    runtime::RateLimiter* limiter) {
  co_return co_await collect_stream(reader.load_revision_pairs(tablet, range, cp::Order::Desc),
                                     limiter);
}

runtime::Future<std::vector<TextSearchIndex::Change>> TextSearchIndex::read_log_oldest_first(
    const cp::RepeatablePersistence& reader, value::TabletId tablet, cp::TimestampRange range,
    runtime::RateLimiter* limiter) {
  co_return co_await collect_stream(reader.load_revision_pairs(tablet, range, cp::Order::Asc),
                                     limiter);
}

runtime::Future<BuiltSegments<si::FragmentedTextSegment>> TextSearchIndex::build(
    BuildArgs args, Spec spec, std::filesystem::path dir, std::vector<Change> changes,
    std::vector<Segment> previous_segments, std::optional<sync_types::Timestamp> segments_ts) {
  ii::PreviousTextSegments downloaded = co_await download_text(args.storage, std::move(previous_segments));
  auto work = [spec, dir, changes = std::move(changes), segments_ts,
               previous = std::make_shared<ii::PreviousTextSegments>(std::move(downloaded))]() {
    const Schema schema = Schema::make(spec);
    const std::filesystem::path index_dir = dir / "index_path";
    std::filesystem::create_directories(index_dir);
    lumivar::SingleSegmentIndexWriter writer(
        text_search::create_text_index_in_dir(index_dir.string(), schema.schema()),
        kTextWriterMemoryBudget);
    text_search::tracker::SearchMemoryIdTracker ids;
    TextPairState st;
    uint32_t added = 0;
    for (const cp::RevisionPair& pair : changes) {
      handle_text_pair(schema, st, *previous, pair, segments_ts, true,
                       [&](const ResolvedDocument& doc, sync_types::Timestamp ts) {
                         lumivar::Document d = schema.index_into_lumivar_document(doc, ts);
                         search::log_text_document_indexed(schema, d);
                         writer.add_document(d);
                         ids.set_link(doc.id().developer_id.internal_id(), added++);
                       });
    }
    check_no_dangling(st);
    TextBuildOutput out;
    out.previous = std::move(*previous);
    out.updates = std::move(st.updates);
    if (added == 0) return out;
    writer.finalize();
    search::disk_index::TextSegmentFiles files{index_dir, dir / "id_tracker",
                                               dir / "lumivar_alive_bitset", dir / "deleted_terms"};
    text_search::tracker::MemoryDeletionTracker(added).write_to_path(files.alive_bitset,
                                                                     files.deleted_terms);
    std::move(ids).write(files.id_tracker);
    out.size_bytes = ii::get_size_blocking(files.index_dir) + ii::get_size_blocking(files.id_tracker) +
                     ii::get_size_blocking(files.alive_bitset) +
                     ii::get_size_blocking(files.deleted_terms);
    out.num_documents = added;
    out.files = std::move(files);
    return out;
  };
  std::string thread_name = "build_multipart_segment";
  TextBuildOutput built =
      co_await run_on_thread<TextBuildOutput>(args.rt, std::move(thread_name), std::move(work));
  BuiltSegments<Segment> result;
  result.updated_previous =
      co_await finish_text_deletes(args, std::move(built.previous), std::move(built.updates));
  if (built.files) {
    result.new_segment = co_await search::disk_index::upload_text_segment(
        args.rt, args.storage, *built.files, built.num_documents, built.size_bytes);
  }
  co_return result;
}

runtime::Future<std::vector<si::FragmentedTextSegment>> TextSearchIndex::merge_deletes(
    BuildArgs args, Spec spec, std::vector<Change> changes, std::vector<Segment> segments,
    sync_types::Timestamp segments_ts, bool all_segments) {
  ii::PreviousTextSegments previous = co_await download_text(args.storage, std::move(segments));
  const Schema schema = Schema::make(spec);
  TextPairState st;
  for (const cp::RevisionPair& pair : changes) {
    handle_text_pair(schema, st, previous, pair, segments_ts, all_segments,
                     [](const ResolvedDocument&, sync_types::Timestamp) {});
  }
  check_no_dangling(st);
  co_return co_await finish_text_deletes(args, std::move(previous), std::move(st.updates));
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

runtime::Future<std::vector<VectorSearchIndex::Change>> VectorSearchIndex::read_log_newest_first(
    const cp::RepeatablePersistence& reader, value::TabletId tablet, cp::TimestampRange range,
    runtime::RateLimiter* limiter) {
  co_return co_await collect_stream(reader.load_documents_from_table(tablet, range, cp::Order::Desc),
                                     limiter);
}

runtime::Future<std::vector<VectorSearchIndex::Change>> VectorSearchIndex::read_log_oldest_first(
    const cp::RepeatablePersistence& reader, value::TabletId tablet, cp::TimestampRange range,
    runtime::RateLimiter* limiter) {
  co_return co_await collect_stream(reader.load_documents_from_table(tablet, range, cp::Order::Asc),
                                     limiter);
}

runtime::Future<BuiltSegments<si::FragmentedVectorSegment>> VectorSearchIndex::build(
    BuildArgs args, Spec spec, std::filesystem::path dir, std::vector<Change> changes,
    std::vector<Segment> previous_segments, std::optional<sync_types::Timestamp>) {
  auto previous = std::make_shared<search::fragmented_segment::PreviousVectorSegments>(
      co_await download_previous_vector_segments(args.storage, std::move(previous_segments)));
  const uint64_t threshold = args.full_scan_threshold_kb;
  auto work = [spec, dir, changes = std::move(changes), previous, threshold]() {
    const Schema schema = Schema::make(spec);
    return vector::build_disk_index(schema, dir, changes, *previous, threshold);
  };
  std::string thread_name = "build_multipart_segment";
  std::optional<vector::VectorDiskSegmentValues> built =
      co_await run_on_thread<std::optional<vector::VectorDiskSegmentValues>>(
          args.rt, std::move(thread_name), std::move(work));
  BuiltSegments<Segment> result;
  result.updated_previous = co_await upload_previous_vector_segments(args.storage, std::move(*previous));
  if (built) {
    result.new_segment = co_await upload_new_vector_segment(args.rt, args.storage, std::move(*built));
  }
  co_return result;
}

runtime::Future<std::vector<si::FragmentedVectorSegment>> VectorSearchIndex::merge_deletes(
    BuildArgs args, Spec, std::vector<Change> changes, std::vector<Segment> segments,
    sync_types::Timestamp, bool) {
  search::fragmented_segment::PreviousVectorSegments previous =
      co_await download_previous_vector_segments(args.storage, std::move(segments));
  merge_vector_deletes(previous, changes);
  co_return co_await upload_previous_vector_segments(args.storage, std::move(previous));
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

#pragma once
// The two kinds of search index as the flushers and the metadata writer see them: the text kind
// (revision pairs, engine segments with three side files) and the vector kind (document log
// entries, vector-engine segments). Each kind is a stateless type of static operations; the
// workers are written once over them.
#include <algorithm>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error/error.h"
#include "common/persistence/repeatable.h"
#include "common/persistence/rows.h"
#include "common/persistence/stream.h"
#include "common/runtime/rate_limiter.h"
#include "common/runtime/runtime.h"
#include "common/types/index_name.h"
#include "database/snapshot.h"
#include "search/disk_index/upload.h"
#include "search/fragmented_segment/fragmented_segment.h"
#include "search/incremental_index/incremental_index.h"
#include "search/schema.h"
#include "search/searcher.h"
#include "search_index_workers/index_meta.h"
#include "search_index_workers/metrics.h"
#include "search_index_workers/types.h"
#include "storage/storage.h"
#include "vector/brenix_index.h"
#include "vector/brenix_segments.h"
#include "vector/vector_index_manager.h"

namespace quorva::search_index_workers {

// What a kind's builds and delete merges need beyond their inputs.
struct BuildArgs {
  runtime::RuntimePtr rt;
  storage::StoragePtr storage;
  // Text only: the term ordinals of stored segments, for their deleted-term statistics.
  std::shared_ptr<search::SegmentTermMetadataFetcher> fetcher;
  // Vector only: below this many kilobytes of vectors a segment is a plain index.
  uint64_t full_scan_threshold_kb = 50000;
};

// The limiter of a document-log read: `DEFAULT_DOCUMENTS_PAGE_SIZE` times `pages_per_second` rows
// per second, with an equal burst, on the runtime's monotonic clock; "Invalid row rate limit" when
// that product is 0 or does not fit in 32 bits.
std::shared_ptr<runtime::RateLimiter> row_rate_limiter(runtime::RuntimePtr rt,
                                                       uint64_t pages_per_second);

// A text segment built on local disk, not uploaded yet.
struct NewTextSegment {
  search::disk_index::TextSegmentFiles files;
  uint64_t num_indexed_documents = 0;
  // The index directory and the three side files together.
  uint64_t size_bytes_total = 0;
};

struct TextSearchIndex {
  using Spec = si::TextIndexSpec;
  using Segment = si::FragmentedTextSegment;
  using Config = TextIndexConfig;
  using Stats = TextStatistics;
  using Schema = search::LumivarSearchIndexSchema;
  using Change = common::persistence::RevisionPair;
  using Searcher = search::Searcher;
  static constexpr SearchType kType = SearchType::Text;
  static constexpr const char* kWord = "text";
  // The metadata writer's pool, where delete merges run.
  static constexpr std::string_view kWriterPool = "text_writer";
  static constexpr const char* kName = "Text";
  static constexpr const char* kWriteSource = "search_index_metadata_writer_write_text";

  static std::optional<Config> get_config(const common::bootstrap_model::IndexConfig& c) {
    return get_text_config(c);
  }
  static Config extract_metadata(const common::bootstrap_model::IndexConfig& c) {
    return extract_text_metadata(c);
  }
  static common::bootstrap_model::IndexConfig new_index_config(const Config& c) {
    return new_text_index_config(c);
  }
  static Schema new_schema(const Spec& spec) { return Schema::make(spec); }
  static std::map<common::types::IndexId, uint64_t> get_index_sizes(const database::Snapshot& s);
  static uint64_t estimate_document_size(const Schema& schema,
                                         const common::document::ResolvedDocument& doc) {
    return schema.estimate_size(doc);
  }
  static uint64_t num_documents(const Segment& s) { return s.num_indexed_documents; }
  static uint64_t num_deleted(const Segment& s) { return s.num_deleted_documents; }
  static uint64_t size_bytes(const Segment& s, const Spec&) { return s.size_bytes_total; }
  static uint64_t non_deleted(const Stats& s) {
    return s.num_indexed_documents - std::min(s.num_deleted_documents, s.num_indexed_documents);
  }
  static uint64_t documents(const Stats& s) { return s.num_indexed_documents; }

  // A table-scan entry as a change without a previous revision; "Document must exist" for a
  // deletion.
  static Change from_scan(common::persistence::DocumentLogEntry entry);
  static const value::InternalDocumentId& change_id(const Change& c) { return c.id; }
  static const common::document::ResolvedDocument* change_document(const Change& c) {
    return c.rev.document ? &*c.rev.document : nullptr;
  }

  using NewSegment = NewTextSegment;
  using Previous = search::incremental_index::PreviousTextSegments;
  using Stream = common::persistence::BoxStream<Change>;
  // Builds take the newest revision of a document first.
  static constexpr common::persistence::Order kBuildOrder = common::persistence::Order::Desc;

  // The table's revision pairs in `range`, read as `load_revision_pairs` reads them; with a
  // limiter, no faster than it allows.
  static Stream load_changes(const common::persistence::RepeatablePersistence& reader,
                             value::TabletId tablet, common::persistence::TimestampRange range,
                             common::persistence::Order order,
                             std::shared_ptr<runtime::RateLimiter> limiter = nullptr);

  // Builds a segment in `index_path` from the changes (newest revision first), polling the
  // stream one pair at a time on the calling thread, and applies their deletes to `previous`
  // (`segments_ts` is the timestamp up to which it is current), deleted-term statistics included.
  // Nothing when no document was added.
  static runtime::Future<std::optional<NewSegment>> build_disk_index(
      const Schema& schema, std::filesystem::path index_path, Stream changes, Previous& previous,
      std::optional<sync_types::Timestamp> segments_ts, const BuildArgs& args);
  // Applies the deletes of the changes (oldest first, all after `segments_ts`) to `previous`.
  // With `all_segments` false the segments are only some of the index's (a compaction's merged
  // segment): a replaced revision found in none of them lives in another segment and is passed
  // over, instead of failing with "Missing segment even though revision is not in our time
  // bounds".
  static runtime::Future<void> merge_deletes(Previous& previous, Stream changes,
                                             const BuildArgs& args, const Schema& schema,
                                             sync_types::Timestamp segments_ts,
                                             bool all_segments = true);

  // Each segment's delete files, on its own task ("download_text_meta"), at most 20 at once.
  static runtime::Future<Previous> download_previous_segments(storage::StoragePtr storage,
                                                              std::vector<Segment> segments);
  // The changed delete files, each segment on its own task ("upload_text_metadata", started in
  // key order), at most 20 at once; the records in the order the uploads finished.
  static runtime::Future<std::vector<Segment>> upload_previous_segments(storage::StoragePtr storage,
                                                                        Previous previous);
  // The four files concurrently, with a fresh segment id.
  static runtime::Future<Segment> upload_new_segment(runtime::RuntimePtr rt,
                                                     storage::StoragePtr storage,
                                                     NewSegment segment);

  // The searcher merges the segments' alive documents into one new stored segment.
  static runtime::Future<Segment> execute_compaction(std::shared_ptr<Searcher> searcher,
                                                     storage::StoragePtr storage, Spec spec,
                                                     std::vector<Segment> segments);
};

struct VectorSearchIndex {
  using Spec = si::VectorIndexSpec;
  using Segment = si::FragmentedVectorSegment;
  using Config = VectorIndexConfig;
  using Stats = VectorStatistics;
  using Schema = vector::BrenixSchema;
  using Change = common::persistence::DocumentLogEntry;
  using Searcher = vector::VectorSearcher;
  static constexpr SearchType kType = SearchType::Vector;
  static constexpr const char* kWord = "vector";
  static constexpr std::string_view kWriterPool = "vector_writer";
  static constexpr const char* kName = "Vector";
  static constexpr const char* kWriteSource = "search_index_metadata_writer_write_vector";

  static std::optional<Config> get_config(const common::bootstrap_model::IndexConfig& c) {
    return get_vector_config(c);
  }
  static Config extract_metadata(const common::bootstrap_model::IndexConfig& c) {
    return extract_vector_metadata(c);
  }
  static common::bootstrap_model::IndexConfig new_index_config(const Config& c) {
    return new_vector_index_config(c);
  }
  static Schema new_schema(const Spec& spec) { return Schema::make(spec); }
  static std::map<common::types::IndexId, uint64_t> get_index_sizes(const database::Snapshot& s);
  // Four bytes per dimension, whatever the document holds.
  static uint64_t estimate_document_size(const Schema& schema,
                                         const common::document::ResolvedDocument&);
  static uint64_t num_documents(const Segment& s) { return s.num_vectors; }
  static uint64_t num_deleted(const Segment& s) { return s.num_vectors - s.non_deleted_vectors(); }
  static uint64_t size_bytes(const Segment& s, const Spec& spec) {
    return s.total_size_bytes(spec.dimensions.get());
  }
  static uint64_t non_deleted(const Stats& s) { return s.non_deleted_vectors; }
  static uint64_t documents(const Stats& s) { return s.num_vectors; }

  static Change from_scan(common::persistence::DocumentLogEntry entry) { return entry; }
  static const value::InternalDocumentId& change_id(const Change& c) { return c.id; }
  static const common::document::ResolvedDocument* change_document(const Change& c) {
    return c.value ? &*c.value : nullptr;
  }

  using NewSegment = vector::VectorDiskSegmentValues;
  using Previous = search::fragmented_segment::PreviousVectorSegments;
  using Stream = common::persistence::BoxStream<Change>;
  // Builds apply the changes in their order, so the newest revision of a document comes last.
  static constexpr common::persistence::Order kBuildOrder = common::persistence::Order::Asc;

  static Stream load_changes(const common::persistence::RepeatablePersistence& reader,
                             value::TabletId tablet, common::persistence::TimestampRange range,
                             common::persistence::Order order,
                             std::shared_ptr<runtime::RateLimiter> limiter = nullptr);

  // Fills the vector-engine segment of a build entry by entry as the stream is polled, then
  // turns it into a disk segment in `index_path`; every entry also deletes its document from
  // `previous`. Nothing when no point is left. `segments_ts` is not used.
  static runtime::Future<std::optional<NewSegment>> build_disk_index(
      const Schema& schema, std::filesystem::path index_path, Stream changes, Previous& previous,
      std::optional<sync_types::Timestamp> segments_ts, const BuildArgs& args);
  // Deletes every entry's document from the segments that hold it, whatever `all_segments` says.
  static runtime::Future<void> merge_deletes(Previous& previous, Stream changes,
                                             const BuildArgs& args, const Schema& schema,
                                             sync_types::Timestamp segments_ts,
                                             bool all_segments = true);

  static runtime::Future<Previous> download_previous_segments(storage::StoragePtr storage,
                                                              std::vector<Segment> segments);
  static runtime::Future<std::vector<Segment>> upload_previous_segments(storage::StoragePtr storage,
                                                                        Previous previous);
  static runtime::Future<Segment> upload_new_segment(runtime::RuntimePtr rt,
                                                     storage::StoragePtr storage,
                                                     NewSegment segment);

  static runtime::Future<Segment> execute_compaction(std::shared_ptr<Searcher> searcher,
                                                     storage::StoragePtr storage, Spec spec,
                                                     std::vector<Segment> segments);
};

// "(id: {}, size: {}, documents : {}, deletes: {}, type: {})".
template <typename Kind>
std::string describe_segment(const typename Kind::Segment& s, const typename Kind::Spec& spec) {
  return "(id: " + s.id + ", size: " + std::to_string(Kind::size_bytes(s, spec)) +
         ", documents : " + std::to_string(Kind::num_documents(s)) +
         ", deletes: " + std::to_string(Kind::num_deleted(s)) + ", type: " + Kind::kName + ")";
}

// What a segment build gives before its new segment is uploaded: the new segment (on local disk,
// if it holds any document), the previous segments with the build's deletes applied and
// uploaded, and for a backfill piece where its table scan stopped.
template <typename Kind>
struct MultiSegmentBuildResult {
  std::optional<typename Kind::NewSegment> new_segment;
  std::vector<typename Kind::Segment> updated_previous_segments;
  std::optional<MultiSegmentBackfillResult> backfill_result;
};

// The steps of a build once its stream is open: the previous segments downloaded, the segment
// built from the stream in `index_path` with their deletes applied, and the changed delete files
// uploaded.
template <typename Kind>
runtime::Future<MultiSegmentBuildResult<Kind>> build_from_stream(
    BuildArgs args, std::shared_ptr<const typename Kind::Schema> schema,
    std::filesystem::path index_path, typename Kind::Stream changes,
    std::vector<typename Kind::Segment> segments,
    std::optional<sync_types::Timestamp> segments_ts) {
  typename Kind::Previous previous =
      co_await Kind::download_previous_segments(args.storage, std::move(segments));
  MultiSegmentBuildResult<Kind> out;
  out.new_segment = co_await Kind::build_disk_index(
      *schema, std::move(index_path), std::move(changes), previous, segments_ts, args);
  out.updated_previous_segments =
      co_await Kind::upload_previous_segments(args.storage, std::move(previous));
  co_return out;
}

// A delete merge over stored segments: `segments` downloaded, the changes' deletes applied
// (`Kind::merge_deletes`), and the changed delete files uploaded.
template <typename Kind>
runtime::Future<std::vector<typename Kind::Segment>> merge_deletes_into_segments(
    BuildArgs args, typename Kind::Spec spec, typename Kind::Stream changes,
    std::vector<typename Kind::Segment> segments, sync_types::Timestamp segments_ts,
    bool all_segments) {
  const typename Kind::Schema schema = Kind::new_schema(spec);
  typename Kind::Previous previous =
      co_await Kind::download_previous_segments(args.storage, std::move(segments));
  co_await Kind::merge_deletes(previous, std::move(changes), args, schema, segments_ts,
                               all_segments);
  co_return co_await Kind::upload_previous_segments(args.storage, std::move(previous));
}

namespace detail {
template <typename T>
struct ThreadAnswer {
  std::optional<T> value;
  std::exception_ptr error;
};
template <typename T>
runtime::Future<void> answer_into(std::function<runtime::Future<T>()> make,
                                  std::shared_ptr<ThreadAnswer<T>> answer) {
  try {
    answer->value.emplace(co_await make());
  } catch (...) {
    answer->error = std::current_exception();
  }
}
}  // namespace detail

// Runs the future `make` gives on a dedicated thread named `name`, with an executor of its own
// (the caller's span and error-reporting context go with it), and gives its value or its error;
// the calling task waits without blocking its executor. When the caller stops waiting (its task
// aborted), the thread's future is dropped at its next suspension and nothing is answered, so
// `make` must own everything the future uses. A thread that cannot be joined is an error, as is
// one that ended without an answer.
template <typename T>
runtime::Future<T> run_on_thread(runtime::RuntimePtr rt, std::string name,
                                 std::function<runtime::Future<T>()> make) {
  auto answer = std::make_shared<detail::ThreadAnswer<T>>();
  const std::string thread = name;
  std::unique_ptr<runtime::SpawnHandle> handle = rt->spawn_thread(
      std::move(name), std::function<runtime::Future<void>()>([make = std::move(make), answer] {
        return detail::answer_into<T>(make, answer);
      }));
  co_await handle->join();
  if (answer->error) std::rethrow_exception(answer->error);
  if (!answer->value) throw errors::Error(thread + " ended without an answer");
  co_return std::move(*answer->value);
}

}  // namespace quorva::search_index_workers

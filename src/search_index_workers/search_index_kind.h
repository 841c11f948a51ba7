#pragma once
// The two kinds of search index as the flushers and the metadata writer see them: the text kind
// (revision pairs, engine segments with three side files) and the vector kind (document log
// entries, vector-engine segments). Each kind is a stateless type of static operations; the
// workers are written once over them.
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <exception>
#include <vector>

#include "common/persistence/repeatable.h"
#include "common/persistence/rows.h"
#include "common/runtime/rate_limiter.h"
#include "common/runtime/runtime.h"
#include "common/types/index_name.h"
#include "base/error/error.h"
#include "database/snapshot.h"
#include "search/schema.h"
#include "search/searcher.h"
#include "search_index_workers/index_meta.h"
#include "search_index_workers/metrics.h"
#include "storage/storage.h"
#include "vector/brenix_index.h"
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

// A build's outcome, uploaded: the new segment if one holds any document, and the previous
// segments with the build's deletes applied.
template <typename Segment>
struct BuiltSegments {
  std::optional<Segment> new_segment;
  std::vector<Segment> updated_previous;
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
  // The table's changes in `range`, newest first (the order builds take them).
  static runtime::Future<std::vector<Change>> read_log_newest_first(
      const common::persistence::RepeatablePersistence& reader, value::TabletId tablet,
      common::persistence::TimestampRange range, runtime::RateLimiter* limiter = nullptr);
  // The same oldest first (the order delete merges take them).
  static runtime::Future<std::vector<Change>> read_log_oldest_first(
      const common::persistence::RepeatablePersistence& reader, value::TabletId tablet,
      common::persistence::TimestampRange range, runtime::RateLimiter* limiter = nullptr);

  // Builds a segment of the changes in `dir` (newest revision first; `segments_ts` is the
  // timestamp up to which `previous` is current) and applies their deletes to `previous`.
  static runtime::Future<BuiltSegments<Segment>> build(BuildArgs args, Spec spec,
                                                       std::filesystem::path dir,
                                                       std::vector<Change> changes,
                                                       std::vector<Segment> previous,
                                                       std::optional<sync_types::Timestamp> segments_ts);
  // Applies the deletes of the changes (oldest first, all after `segments_ts`) to `segments`.
  // With `all_segments` false the segments are only some of the index's (a compaction's merged
  // segment): a replaced revision found in none of them lives in another segment and is passed
  // over, instead of failing with "Missing segment even though revision is not in our time
  // bounds".
  static runtime::Future<std::vector<Segment>> merge_deletes(BuildArgs args, Spec spec,
                                                             std::vector<Change> changes,
                                                             std::vector<Segment> segments,
                                                             sync_types::Timestamp segments_ts,
                                                             bool all_segments = true);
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
  static runtime::Future<std::vector<Change>> read_log_newest_first(
      const common::persistence::RepeatablePersistence& reader, value::TabletId tablet,
      common::persistence::TimestampRange range, runtime::RateLimiter* limiter = nullptr);
  static runtime::Future<std::vector<Change>> read_log_oldest_first(
      const common::persistence::RepeatablePersistence& reader, value::TabletId tablet,
      common::persistence::TimestampRange range, runtime::RateLimiter* limiter = nullptr);

  // The changes are applied in their order (the newest revision of a document last).
  static runtime::Future<BuiltSegments<Segment>> build(BuildArgs args, Spec spec,
                                                       std::filesystem::path dir,
                                                       std::vector<Change> changes,
                                                       std::vector<Segment> previous,
                                                       std::optional<sync_types::Timestamp> segments_ts);
  // Deletes only what the segments hold, whatever `all_segments` says.
  static runtime::Future<std::vector<Segment>> merge_deletes(BuildArgs args, Spec spec,
                                                             std::vector<Change> changes,
                                                             std::vector<Segment> segments,
                                                             sync_types::Timestamp segments_ts,
                                                             bool all_segments = true);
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

// Runs blocking work on a dedicated thread named `name` and gives its result (or its error); the
// calling task waits without blocking its executor.
namespace detail {
template <typename T, typename F>
runtime::Future<void> run_into(std::shared_ptr<F> fn, std::shared_ptr<std::optional<T>> slot,
                               std::shared_ptr<std::exception_ptr> error) {
  try {
    slot->emplace((*fn)());
  } catch (...) {
    *error = std::current_exception();
  }
  co_return;
}
}  // namespace detail

template <typename T, typename F>
runtime::Future<T> run_on_thread(runtime::RuntimePtr rt, std::string name, F work) {
  auto slot = std::make_shared<std::optional<T>>();
  auto error = std::make_shared<std::exception_ptr>();
  auto fn = std::make_shared<F>(std::move(work));
  std::unique_ptr<runtime::SpawnHandle> handle = rt->spawn_thread(
      std::move(name), std::function<runtime::Future<void>()>(
                           [slot, error, fn] { return detail::run_into<T, F>(fn, slot, error); }));
  co_await handle->join();
  if (*error) std::rethrow_exception(*error);
  if (!*slot) throw errors::Error("build thread ended without an answer");
  co_return std::move(**slot);
}

}  // namespace quorva::search_index_workers

#include "search/fragmented_segment/fragmented_segment.h"

// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>

#include "base/error/error.h"
#include "base/log/log.h"
#include "common/errors/report.h"
#include "common/runtime/join_buffer_unordered.h"
#include "common/runtime/join_set.h"
#include "common/runtime/propagate_tracing_blocking.h"
#include "metrics/reporting.h"
#include "search/disk_index/temp_dir.h"
#include "search/disk_index/upload.h"
#include "search/metrics.h"
#include "storage/storage_ext.h"

namespace quorva::search::fragmented_segment {

namespace fs = std::filesystem;
using disk_index::TempDir;
using vector::UntarredVectorDiskSegmentPaths;

namespace {

constexpr std::string_view kTarget = "search::fragmented_segment";

ObjectKey key_of(const std::optional<std::string>& field) {
  if (!field) throw errors::Error("Missing path!");
  return ObjectKey::try_from(*field);
}

bool is_overload(const errors::Error& e) {
  return e.is<runtime::ExpiredInQueue>() || e.is<runtime::QueueFull>();
}

runtime::Future<void> prefetch_one(FragmentedSegmentFetcher fetcher,
                                   FragmentedSegmentPrefetchRequest request) {
  for (const FragmentedSegmentStorageKeys& keys : request.segments) {
    metrics::StatusTimer timer = vector_prefetch_timer();
    (void)co_await fetcher.fetch_fragmented_segment(request.storage, request.labels, keys);
    timer.finish();
  }
}

runtime::Future<void> prefetch_worker(
    runtime::CoDelQueueReceiver<FragmentedSegmentPrefetchRequest> rx,
    FragmentedSegmentFetcher fetcher, size_t max_concurrent) {
  runtime::JoinSet<std::monostate> running;
  auto settle = [](runtime::TaskOutcome<std::monostate> outcome) {
    if (outcome.ok() || outcome.is_canceled()) return;
    try {
      std::rethrow_exception(outcome.error());
    } catch (...) {
      errors::Error e = errors::current_exception_as_error();
      if (is_overload(e)) {
        log_vector_prefetch_expiration();
      } else {
        errors::log_error(e);
        errors::report_error_sync(e);
      }
    }
  };
  auto wrap = [](FragmentedSegmentFetcher f,
                 FragmentedSegmentPrefetchRequest r) -> runtime::Future<std::monostate> {
    co_await prefetch_one(std::move(f), std::move(r));
    co_return std::monostate{};
  };
  for (;;) {
    while (running.size() >= std::max<size_t>(1, max_concurrent)) {
      auto done = co_await running.join_next();
      if (done) settle(std::move(*done));
    }
    auto next = co_await rx.next();
    if (!next) break;
    if (next->expired) {
      log_vector_prefetch_expiration();
      continue;
    }
    running.spawn("prefetch", wrap(fetcher, std::move(next->item)));
  }
  while (!running.empty()) {
    auto done = co_await running.join_next();
    if (done) settle(std::move(*done));
  }
  log::info(kTarget, "Prefetcher shutting down!");
}

}  // namespace

FragmentedSegmentStorageKeys FragmentedSegmentStorageKeys::try_from(
    const FragmentedVectorSegmentPaths& paths) {
  ObjectKey segment = key_of(paths.segment);
  ObjectKey id_tracker = key_of(paths.id_tracker);
  ObjectKey deleted_bitset = key_of(paths.deleted_bitset);
  return {std::move(segment), std::move(id_tracker), std::move(deleted_bitset)};
}

std::string FragmentedSegmentStorageKeys::debug_string() const {
  return fmt::format(
      "FragmentedSegmentStorageKeys {{ segment: {}, id_tracker: {}, deleted_bitset: {} }}",
      storage::debug_string(segment), storage::debug_string(id_tracker),
      storage::debug_string(deleted_bitset));
}

runtime::Future<FetchedVectorSegment> FragmentedSegmentFetcher::fetch_fragmented_segment(
    storage::StoragePtr storage, SearchIndexMetricLabels labels,
    FragmentedSegmentStorageKeys keys) const {
  std::vector<archive::ArchiveRequest> requests = {
      {keys.segment, SearchFileType::FragmentedVectorSegment, false},
      {keys.id_tracker, SearchFileType::VectorIdTracker, true},
      {keys.deleted_bitset, SearchFileType::VectorDeletedBitset, true}};
  const archive::ArchiveCacheManager cache = cache_;
  auto fetching =
      cache.get_all(storage, std::move(requests), std::move(labels), "fetch_fragmented_segment");
  std::vector<archive::CachedPath> done = co_await std::move(fetching);
  FetchedVectorSegment out;
  out.paths.segment_dir = done[0].path;
  out.paths.uuids = done[1].path;
  out.paths.deleted_bitset = done[2].path;
  for (archive::CachedPath& p : done) out.holds.push_back(std::move(p.hold));
  co_return out;
}

runtime::Future<FetchedVectorSegment> FragmentedSegmentFetcher::fetch_fragmented_segment(
    storage::StoragePtr storage, SearchIndexMetricLabels labels,
    FragmentedVectorSegmentPaths paths) const {
  FragmentedSegmentStorageKeys keys = FragmentedSegmentStorageKeys::try_from(paths);
  co_return co_await fetch_fragmented_segment(std::move(storage), std::move(labels),
                                              std::move(keys));
}

std::vector<std::function<runtime::Future<FetchedVectorSegment>()>>
FragmentedSegmentFetcher::stream_fetch_fragmented_segments(
    storage::StoragePtr storage, SearchIndexMetricLabels labels,
    std::vector<FragmentedSegmentStorageKeys> segments) const {
  std::vector<std::function<runtime::Future<FetchedVectorSegment>()>> out;
  const FragmentedSegmentFetcher self = *this;
  labels = labels.to_owned();
  for (FragmentedSegmentStorageKeys& keys : segments) {
    out.push_back([self, storage, labels, keys] {
      return self.fetch_fragmented_segment(storage, labels, keys);
    });
  }
  return out;
}

VectorSegmentCache::VectorSegmentCache(runtime::RuntimePtr rt, uint64_t max_size,
                                       size_t concurrency, runtime::BoundedThreadPool pool)
    : cache_(rt, max_size, concurrency, 200, "vector_segment_cache"), pool_(std::move(pool)) {}

runtime::Future<std::shared_ptr<const SizedVectorSegment>> VectorSegmentCache::get(
    FetchedVectorSegment fetched) const {
  runtime::BoundedThreadPool pool = pool_;
  const UntarredVectorDiskSegmentPaths paths = fetched.paths;
  auto pending = cache_.get(paths, [pool, fetched]() mutable -> runtime::Future<SizedVectorSegment> {
    return [](runtime::BoundedThreadPool p,
              FetchedVectorSegment at) -> runtime::Future<SizedVectorSegment> {
      const UntarredVectorDiskSegmentPaths local = at.paths;
      auto loading = p.execute([local] {
        return std::shared_ptr<const segment::Segment>(vector::load_disk_segment(local));
      });
      std::shared_ptr<const segment::Segment> seg = co_await std::move(loading);
      co_return SizedVectorSegment{std::move(seg), std::move(at.holds)};
    }(pool, fetched);
  });
  co_return co_await std::move(pending);
}

FragmentedSegmentPrefetcher::FragmentedSegmentPrefetcher(runtime::RuntimePtr rt,
                                                         FragmentedSegmentFetcher fetcher,
                                                         size_t max_concurrent)
    : sender_(nullptr) {
  auto [tx, rx] = runtime::make_codel_queue<FragmentedSegmentPrefetchRequest>(rt, 100);
  sender_ = std::move(tx);
  worker_ = rt->spawn("prefetch_worker",
                      prefetch_worker(std::move(rx), std::move(fetcher), max_concurrent));
}

FragmentedSegmentPrefetcher::~FragmentedSegmentPrefetcher() {
  // Dropping the handle would abort the worker mid-fetch: end the stream instead, so that the
  // worker drains its running fetches and ends by itself.
  { auto last = std::move(sender_); }
  runtime::detach(std::move(worker_));
}

void FragmentedSegmentPrefetcher::prefetch(FragmentedSegmentPrefetchRequest request) {
  if (!sender_.try_send(std::move(request))) throw runtime::QueueFull().to_error();
}

runtime::Future<FragmentedVectorSegment> FragmentedSegmentCompactor::compact(
    storage::StoragePtr storage, std::vector<FragmentedSegmentStorageKeys> keys, size_t dimension,
    SearchIndexMetricLabels labels) const {
  std::string list = "[";
  for (size_t i = 0; i < keys.size(); ++i) list += (i ? ", " : "") + keys[i].debug_string();
  list += "]";
  log::info(kTarget, "Compacting {} segments: {}", keys.size(), list);
  metrics::StatusTimer compact_timer = vector_compact_seconds_timer();
  metrics::StatusTimer fetch_timer = vector_compact_fetch_segments_seconds_timer();
  using Opened =
      std::pair<std::optional<UntarredVectorDiskSegmentPaths>, std::shared_ptr<segment::Segment>>;
  std::vector<Opened> inputs;
  // The inputs' directories stay on disk until the merge is done with them.
  std::vector<archive::DirHold> holds;
  {
    auto ops = fetcher_.stream_fetch_fragmented_segments(storage, labels, keys);
    runtime::JoinSet<FetchedVectorSegment> set;
    size_t next = 0;
    while (next < ops.size() && set.size() < 4) set.spawn("vector_compaction_fetch", ops[next++]());
    while (!set.empty()) {
      auto outcome = co_await set.join_next();
      if (!outcome) break;
      FetchedVectorSegment fetched = std::move(*outcome).get();
      if (next < ops.size()) set.spawn("vector_compaction_fetch", ops[next++]());
      const UntarredVectorDiskSegmentPaths paths = fetched.paths;
      auto opening = pool_.execute(
          [paths] { return std::shared_ptr<segment::Segment>(vector::load_disk_segment(paths)); });
      std::shared_ptr<segment::Segment> seg = co_await std::move(opening);
      inputs.emplace_back(paths, std::move(seg));
      for (archive::DirHold& h : fetched.holds) holds.push_back(std::move(h));
    }
  }
  fetch_timer.finish();
  auto work = std::make_shared<disk_index::TempDir>("quorva-search");
  fs::create_directory(work->path() / "scratch");
  fs::create_directory(work->path() / "segment");
  const uint32_t dim = static_cast<uint32_t>(dimension);
  auto shared_inputs = std::make_shared<std::vector<Opened>>(std::move(inputs));
  auto building = pool_.execute([work, shared_inputs, dim] {
    metrics::StatusTimer timer = vector_compact_construct_segment_seconds_timer();
    std::vector<std::pair<std::optional<UntarredVectorDiskSegmentPaths>, segment::Segment*>> refs;
    for (auto& [p, s] : *shared_inputs) refs.emplace_back(p, s.get());
    vector::VectorDiskSegmentValues v = vector::merge_disk_segments_hnsw(
        refs, dim, work->path() / "scratch", work->path() / "segment");
    log_compacted_segment_size_bytes(fs::file_size(v.paths.segment), SearchType::Vector);
    timer.finish();
    return v;
  });
  vector::VectorDiskSegmentValues values = co_await std::move(building);
  FragmentedVectorSegment out =
      co_await disk_index::upload_vector_segment(rt_, storage, std::move(values));
  const size_t n = shared_inputs->size();
  shared_inputs.reset();
  holds.clear();
  work.reset();
  log::debug(kTarget, "Compacted {} segments", n);
  compact_timer.finish();
  log_vectors_in_compacted_segment_total(out.num_vectors);
  co_return out;
}

runtime::Future<MutableFragmentedSegmentMetadata> MutableFragmentedSegmentMetadata::download(
    storage::StoragePtr storage, FragmentedVectorSegment segment) {
  auto downloading = disk_index::download_single_files(
      storage,
      {{segment.id_tracker_key, "id_tracker"}, {segment.deleted_bitset_key, "deleted_bitset"}});
  std::shared_ptr<const TempDir> tmp = co_await std::move(downloading);
  auto loading = runtime::propagate_tracing_blocking([tmp] {
    auto deleted = std::make_shared<common::deleted_bitset::DeletedBitset>(
        common::deleted_bitset::DeletedBitset::load_from_path(tmp->path() / "deleted_bitset"));
    auto ids = std::make_shared<common::id_tracker::StaticIdTracker>(
        common::id_tracker::StaticIdTracker::load_from_path(tmp->path() / "id_tracker"));
    return std::make_pair(std::move(ids), std::move(deleted));
  });
  auto loaded = co_await std::move(loading);
  auto ids = std::move(loaded.first);
  auto deleted = std::move(loaded.second);
  co_return MutableFragmentedSegmentMetadata(std::move(segment), std::move(ids),
                                             std::move(deleted));
}

bool MutableFragmentedSegmentMetadata::maybe_delete(const segment::ExtendedPointId& point) {
  if (point.is_num()) return false;
  std::optional<uint32_t> offset = ids_->lookup(point.uuid().bytes);
  if (!offset) return false;
  if (deleted_->is_deleted(*offset)) return false;
  deleted_->delete_offset(*offset);
  changed_ = true;
  return true;
}

runtime::Future<FragmentedVectorSegment> MutableFragmentedSegmentMetadata::upload_deleted_bitset(
    storage::StoragePtr storage) && {
  if (!changed_) co_return segment_;
  std::vector<uint8_t> bytes;
  deleted_->write(bytes);
  auto data = std::make_shared<const std::string>(bytes.begin(), bytes.end());
  auto upload = disk_index::upload_single_file(data, storage, "deleted_bitset",
                                               SearchFileType::VectorDeletedBitset);
  ObjectKey key = co_await std::move(upload);
  FragmentedVectorSegment out = segment_;
  out.deleted_bitset_key = std::move(key);
  out.num_deleted = static_cast<uint32_t>(deleted_->num_deleted());
  co_return out;
}

void PreviousVectorSegments::maybe_delete_quorva(const value::InternalId& id) {
  maybe_delete_brenix(vector::point_id(id));
}

void PreviousVectorSegments::maybe_delete_brenix(const segment::ExtendedPointId& point) {
  for (MutableFragmentedSegmentMetadata& s : segments_) s.maybe_delete(point);
}

}  // namespace quorva::search::fragmented_segment

#include "search_index_workers/flusher.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <utility>

#include "base/log/log.h"
#include "common/index/index_key.h"
#include "common/knobs/knobs.h"
#include "common/persistence/repeatable.h"
#include "database/bootstrap_model/index.h"
#include "database/bootstrap_model/index_backfills.h"
#include "database/bootstrap_model/index_workers.h"
#include "database/search_flusher_wake.h"
#include "search_index_workers/metrics.h"
#include "table_iteration/table_scan_cursor.h"

// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quorva::search_index_workers {

namespace {
constexpr std::string_view kTarget = "search_index_workers";
namespace bm = database::bootstrap_model;
namespace cp = common::persistence;
namespace ci = common::interval;

// A fresh directory for one build, removed with everything in it when the job ends.
struct BuildDir {
  std::filesystem::path path;
  explicit BuildDir(runtime::Runtime& rt) {
    path = std::filesystem::temp_directory_path() /
           ("quorva-search-build-" + runtime::format_uuid(rt.new_uuid_v4()));
    std::filesystem::create_directories(path);
  }
  BuildDir(const BuildDir&) = delete;
  BuildDir& operator=(const BuildDir&) = delete;
  ~BuildDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

// The `by_id` key of a document of the table numbered `table`, as the table scan orders it.
std::vector<uint8_t> by_id_key(value::TableNumber table, const value::InternalId& id) {
  return common::index::IndexKey({}, value::DeveloperDocumentId(table, id)).to_bytes().bytes();
}

runtime::Future<void> wait_for(database::Database db, database::Token token) {
  (void)co_await db.subscribe_and_wait_for_invalidation(std::move(token));
}

template <typename Segment>
OnDiskForm form_of(const SearchOnDiskState<Segment>& s) {
  return s.form();
}
}  // namespace

std::function<runtime::Future<void>()> wait_for_invalidation_of(database::Database db,
                                                                database::Token token) {
  return [db, token]() { return wait_for(db, token); };
}

SearchIndexWorker::Subscribe live_flush_wake(database::Database db, SearchType kind) {
  const bool is_text = kind == SearchType::Text;
  return [db = std::move(db), is_text]() -> WakeWait {
    // Looked up at each subscription, so that a worker holds no signals beyond its database.
    std::shared_ptr<database::SearchFlusherWakeSignals> signals =
        database::search_flusher_wake_signals(db);
    if (signals == nullptr) return WakeWait();
    auto receiver =
        std::make_shared<database::SearchFlusherSignal::Receiver>(signals->subscribe(is_text));
    return [receiver] { return receiver->changed(); };
  };
}

template <typename Kind>
runtime::Future<StepResult> SearchFlusher<Kind>::step() {
  database::Transaction tx = co_await params_.db.begin_system();
  const common::types::RepeatableTimestamp step_ts = tx.begin_timestamp();
  const std::map<common::types::IndexId, uint64_t> sizes =
      Kind::get_index_sizes(params_.db.snapshot(step_ts).snapshot());
  bm::IndexModel(tx).take_indexes_dependency();
  const std::vector<indexing::SharedIndexDocument> indexes =
      tx.index().index_registry().all_indexes();
  std::vector<IndexBuild<Kind>> jobs;
  for (const indexing::SharedIndexDocument& doc : indexes) {
    std::optional<typename Kind::Config> config = Kind::get_config(doc->value().config);
    if (!config) continue;
    const common::types::IndexId index_id(doc->id().developer_id.internal_id());
    const common::types::TabletIndexName& name = doc->value().name;
    BuildChoice choice;
    choice.form = form_of(config->on_disk_state);
    choice.step_ts = step_ts.ts();
    if (choice.form == OnDiskForm::MultiSegmentSnapshot) {
      choice.checkpoint = co_await bm::IndexWorkerMetadataModel(tx).get_fast_forward_ts(
          config->on_disk_state.snapshot().ts, index_id);
    }
    const auto size = sizes.find(index_id);
    choice.memory_size = size == sizes.end() ? 0 : size->second;
    choice.soft_limit = params_.index_size_soft_limit;
    choice.max_checkpoint_age = common::knobs::SEARCH_WORKERS_MAX_CHECKPOINT_AGE.get();
    choice.index_name = name.to_string();
    choice.index_id = doc->id().debug_string();
    const std::optional<BuildReason> reason = choose_build_reason(choice);
    if (!reason) {
      log::debug(kTarget, "Search index {} with id {} does not need segment built",
                 choice.index_name, choice.index_id);
      continue;
    }
    if (!flusher_takes(type_, *reason)) {
      log::debug(kTarget, "Skipping build for index {} with id {} and {} because it is a {} flusher",
                 choice.index_name, choice.index_id, debug_name(*reason), debug_name(type_));
      continue;
    }
    log::info(kTarget, "Queueing {} index for rebuild: {} ({})", Kind::kWord, choice.index_name,
              debug_name(*reason));
    const bm::ParsedTabletIndex by_id = bm::IndexModel(tx).by_id_index_metadata(name.table());
    jobs.push_back(IndexBuild<Kind>{std::move(*config), name, index_id,
                                    common::types::IndexId(by_id.id().developer_id.internal_id()),
                                    doc->id(), *reason});
  }
  database::Token token = std::move(tx).into_token();
  if (!jobs.empty()) {
    log::info(kTarget, "SearchIndexFlusher ({}) has {} {} indexes to build", debug_name(type_),
              jobs.size(), Kind::kWord);
  }
  StepResult result;
  for (IndexBuild<Kind>& job : jobs) {
    const std::string name = job.index_name.to_string();
    metrics::StatusTimer timer = build_one_search_index_timer(Kind::kType);
    const uint64_t count = co_await build_one_inner(std::move(job));
    timer.finish();
    result.built[name] = count;
  }
  if (!jobs.empty()) {
    log::info(kTarget, "SearchIndexFlusher ({}) built {} {} indexes", debug_name(type_),
              jobs.size(), Kind::kWord);
  }
  result.wait_for_invalidation = wait_for_invalidation_of(params_.db, std::move(token));
  co_return result;
}

template <typename Kind>
runtime::Future<uint64_t> SearchFlusher<Kind>::build_one_inner(IndexBuild<Kind> job) {
  using State = SearchOnDiskState<typename Kind::Segment>;
  const BuildDir dir(*params_.rt);
  database::Transaction tx = co_await params_.db.begin_system();
  const common::types::RepeatableTimestamp snapshot_ts = tx.begin_timestamp();
  const State& state = job.index_config.on_disk_state;
  IndexBuildResult<Kind> result;
  if (const auto* b = std::get_if<typename State::Backfilling>(&state.v)) {
    if (b->state.cursor) {
      const sync_types::Timestamp backfill_ts =
          snapshot_ts.prior_ts(b->state.cursor->last_segment_ts).ts();
      result = co_await build_backfill_piece(job, dir.path, b->state.cursor->table_scan_cursor,
                                             backfill_ts, b->state.segments);
    } else {
      const std::optional<uint64_t> count = co_await tx.count_tablet(job.index_name.table());
      co_await bm::IndexBackfillModel(tx).initialize_search_index_backfill(job.index_id, count);
      const char* source = "search_flusher_initialize_backfill";
      (void)co_await params_.db.commit_with_write_source(std::move(tx), source);
      std::vector<typename Kind::Segment> none;
      result = co_await build_backfill_piece(job, dir.path, std::nullopt, snapshot_ts.ts(),
                                             std::move(none));
    }
  } else if (state.form() == OnDiskForm::UnknownSnapshot) {
    throw errors::Error("Unknown index format, not rebuilding");
  } else {
    const sync_types::Timestamp checkpoint = co_await bm::IndexWorkerMetadataModel(tx)
                                                 .get_fast_forward_ts(state.snapshot().ts, job.index_id);
    const sync_types::Timestamp start = snapshot_ts.prior_ts(checkpoint).ts();
    result = co_await build_incremental(job, dir.path, snapshot_ts, start, state.segments());
  }
  log::debug(kTarget, "Built a {} segment for: {} ({} segments)", Kind::kWord,
             job.index_name.to_string(), result.segments.size());
  const std::optional<typename Kind::Stats> new_stats = result.new_segment_stats;
  const typename Kind::Stats total = result.total_stats;
  const std::vector<typename Kind::Stats> per_segment = co_await writer_->commit_flush(job, std::move(result));
  const uint64_t added = new_stats ? Kind::documents(*new_stats) : 0;
  log_documents_per_new_search_segment(Kind::kType, added);
  for (const typename Kind::Stats& s : per_segment) {
    log_documents_per_search_segment(Kind::kType, Kind::documents(s));
    log_non_deleted_documents_per_search_segment(Kind::kType, Kind::non_deleted(s));
  }
  log_documents_per_search_index(Kind::kType, Kind::documents(total));
  log_non_deleted_documents_per_search_index(Kind::kType, Kind::non_deleted(total));
  co_return added;
}

template <typename Kind>
IndexBuildResult<Kind> SearchFlusher<Kind>::assemble(
    sync_types::Timestamp snapshot_ts, BuiltSegments<typename Kind::Segment> built) const {
  IndexBuildResult<Kind> result;
  result.snapshot_ts = snapshot_ts;
  result.segments = std::move(built.updated_previous);
  if (built.new_segment) {
    result.new_segment_stats = segment_statistics(*built.new_segment);
    result.new_segment_id = built.new_segment->id;
    result.segments.push_back(std::move(*built.new_segment));
  }
  for (const typename Kind::Segment& s : result.segments) {
    result.total_stats = add_statistics(result.total_stats, segment_statistics(s));
  }
  return result;
}

template <typename Kind>
runtime::Future<IndexBuildResult<Kind>> SearchFlusher<Kind>::build_backfill_piece(
    const IndexBuild<Kind>& job, const std::filesystem::path& dir,
    std::optional<std::vector<uint8_t>> cursor, sync_types::Timestamp backfill_ts,
    std::vector<typename Kind::Segment> segments) {
  const value::TabletId tablet = job.index_name.table();
  database::Transaction scan_tx = co_await params_.db.begin_system();
  const common::types::RepeatableTimestamp new_ts = scan_tx.begin_timestamp();
  const value::TableNumber table_number = scan_tx.table_mapping().tablet_number(tablet);
  const database::DatabaseSnapshot snapshot = params_.db.snapshot(new_ts);
  const cp::PersistenceSnapshot scan(snapshot.persistence_reader(), new_ts,
                                     snapshot.retention_validator());
  const typename Kind::Schema schema = Kind::new_schema(job.index_config.developer_config);
  const uint64_t budget = params_.incremental_multipart_threshold_bytes;
  // The table in pages of `VECTOR_INDEX_WORKER_PAGE_SIZE` documents after the cursor, every page
  // at the piece's snapshot, until the byte budget is reached (possibly mid-page) or a short page
  // ends the table. The piece's new cursor is the key of the last document it took, or the end.
  const size_t page_size = std::max<size_t>(1, common::knobs::VECTOR_INDEX_WORKER_PAGE_SIZE.get());
  std::optional<ci::CursorPosition> start;
  if (cursor) start = ci::CursorPosition::after(ci::BinaryKey(*cursor));
  table_iteration::TableScanCursor scan_cursor(std::move(start));
  std::vector<typename Kind::Change> changes;
  std::optional<std::vector<uint8_t>> stopped_at;
  uint64_t bytes = 0;
  size_t pages = 0;
  bool at_end = false;
  bool full = false;
  while (!at_end && !full) {
    std::vector<cp::IndexScanItem> page;
    {
      cp::BoxStream<cp::IndexScanItem> stream =
          scan.index_scan(job.by_id, tablet, scan_cursor.interval(), cp::Order::Asc, page_size);
      while (page.size() < page_size) {
        std::optional<cp::IndexScanItem> item = co_await stream->next();
        if (!item) break;
        page.push_back(std::move(*item));
      }
    }
    at_end = page.size() < page_size;
    if (at_end) {
      scan_cursor.advance(ci::CursorPosition::end());
    } else {
      scan_cursor.advance(ci::CursorPosition::after(ci::BinaryKey(page.back().first.bytes())));
    }
    ++pages;
    if (page_hook_) co_await page_hook_(pages);
    for (size_t i = 0; i < page.size(); ++i) {
      cp::IndexScanItem& item = page[i];
      bytes += Kind::estimate_document_size(schema, item.second.value);
      changes.push_back(Kind::from_scan(cp::DocumentLogEntry{
          item.second.ts, item.second.value.id().internal_document_id(),
          std::move(item.second.value), item.second.prev_ts}));
      if (bytes >= budget) {
        full = true;
        if (i + 1 < page.size()) stopped_at = item.first.bytes();
        break;
      }
    }
  }
  std::optional<std::vector<uint8_t>> new_cursor = std::move(stopped_at);
  if (!new_cursor) {
    const ci::CursorPosition& position = *scan_cursor.index_key();
    if (!position.is_end()) new_cursor = position.after_key()->key;
  }
  if (cursor) {
    // The changes since the previous piece to documents that earlier pieces hold, newest first.
    const cp::RepeatablePersistence reader(snapshot.persistence_reader(), new_ts,
                                           snapshot.retention_validator());
    const cp::TimestampRange range =
        backfill_ts == sync_types::Timestamp::max()
            ? cp::TimestampRange::half_open(backfill_ts, backfill_ts)
            : cp::TimestampRange::half_open(backfill_ts.succ(), new_ts.ts().succ());
    std::vector<typename Kind::Change> walked =
        co_await Kind::read_log_newest_first(reader, tablet, range);
    std::set<value::InternalId> seen;
    for (typename Kind::Change& c : walked) {
      const value::InternalId& id = Kind::change_id(c).internal_id();
      if (by_id_key(table_number, id) > *cursor) continue;
      if constexpr (std::is_same_v<Kind, VectorSearchIndex>) {
        if (!seen.insert(id).second) continue;
      }
      changes.push_back(std::move(c));
    }
  }
  BuiltSegments<typename Kind::Segment> built = co_await Kind::build(
      params_.args, job.index_config.developer_config, dir, std::move(changes), std::move(segments),
      backfill_ts);
  IndexBuildResult<Kind> result = assemble(new_ts.ts(), std::move(built));
  result.backfill_result = MultiSegmentBackfillResult{std::move(new_cursor), new_ts.ts()};
  co_return result;
}

template <typename Kind>
runtime::Future<IndexBuildResult<Kind>> SearchFlusher<Kind>::build_incremental(
    const IndexBuild<Kind>& job, const std::filesystem::path& dir,
    common::types::RepeatableTimestamp snapshot_ts, sync_types::Timestamp start,
    std::vector<typename Kind::Segment> segments) {
  const database::DatabaseSnapshot snapshot = params_.db.snapshot(snapshot_ts);
  const cp::RepeatablePersistence reader(snapshot.persistence_reader(), snapshot_ts,
                                         snapshot.retention_validator());
  const cp::TimestampRange range =
      start == sync_types::Timestamp::max()
          ? cp::TimestampRange::half_open(start, start)
          : cp::TimestampRange::half_open(start.succ(), snapshot_ts.ts().succ());
  const value::TabletId tablet = job.index_name.table();
  // The document-log walk goes no faster than the job's pages per second.
  const std::shared_ptr<runtime::RateLimiter> limiter =
      row_rate_limiter(params_.rt, read_max_pages_per_second(job.build_reason));
  std::vector<typename Kind::Change> changes;
  if constexpr (std::is_same_v<Kind, TextSearchIndex>) {
    changes = co_await Kind::read_log_newest_first(reader, tablet, range, limiter.get());
  } else {
    changes = co_await Kind::read_log_oldest_first(reader, tablet, range, limiter.get());
  }
  BuiltSegments<typename Kind::Segment> built =
      co_await Kind::build(params_.args, job.index_config.developer_config, dir,
                           std::move(changes), std::move(segments), start);
  co_return assemble(snapshot_ts.ts(), std::move(built));
}

template class SearchFlusher<TextSearchIndex>;
template class SearchFlusher<VectorSearchIndex>;

}  // namespace quorva::search_index_workers

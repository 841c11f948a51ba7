#include "search_index_workers/flusher.h"

#include <fmt/format.h>

#include <algorithm>
#include <type_traits>
#include <utility>

#include "base/log/log.h"
#include "common/knobs/knobs.h"
#include "common/persistence/repeatable.h"
#include "database/bootstrap_model/index.h"
#include "database/bootstrap_model/index_backfills.h"
#include "database/bootstrap_model/index_workers.h"
#include "database/search_flusher_wake.h"
#include "search_index_workers/metrics.h"

// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quorva::search_index_workers {

namespace {
constexpr std::string_view kTarget = "search_index_workers";
namespace bm = database::bootstrap_model;
namespace cp = common::persistence;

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
runtime::Future<MultiSegmentBuildResult<Kind>> build_multipart_segment_in_dir(
    BuildThreadInputs<Kind> in) {
  using Segment = typename Kind::Segment;
  const std::shared_ptr<runtime::RateLimiter> limiter =
      row_rate_limiter(in.params.rt, in.pages_per_second);
  const auto schema = std::make_shared<const typename Kind::Schema>(Kind::new_schema(in.spec));
  const value::TabletId tablet = in.index_name.table();
  database::Database& db = in.params.db;
  if (auto* incremental = std::get_if<IncrementalBuild<Segment>>(&in.build_type)) {
    const sync_types::Timestamp start = incremental->start;
    const database::DatabaseSnapshot snapshot = db.snapshot(in.snapshot_ts);
    const cp::RepeatablePersistence reader(snapshot.persistence_reader(), in.snapshot_ts,
                                           snapshot.retention_validator());
    const cp::TimestampRange range =
        start == sync_types::Timestamp::max()
            ? cp::TimestampRange::half_open(start, start)
            : cp::TimestampRange::half_open(start.succ(), in.snapshot_ts.ts().succ());
    typename Kind::Stream changes =
        Kind::load_changes(reader, tablet, range, Kind::kBuildOrder, limiter);
    co_return co_await build_from_stream<Kind>(in.params.args, schema, in.dir->path(),
                                               std::move(changes), std::move(incremental->segments),
                                               start);
  }
  auto& partial = std::get<PartialBuild<Segment>>(in.build_type);
  const sync_types::Timestamp backfill_ts = partial.backfill_ts;
  database::Transaction tx = co_await db.begin_system();
  const common::types::RepeatableTimestamp new_ts = tx.begin_timestamp();
  const value::TableNumber table_number = tx.table_mapping().tablet_number(tablet);
  const database::DatabaseSnapshot snapshot = db.snapshot(new_ts);
  // The piece's table scan, every page at its snapshot.
  auto slot = std::make_shared<TableScanCursorSlot>();
  typename Kind::Stream changes = mapped<cp::DocumentLogEntry, typename Kind::Change>(
      incremental_table_scan_stream(
          cp::PersistenceSnapshot(snapshot.persistence_reader(), new_ts,
                                  snapshot.retention_validator()),
          in.by_id, tablet,
          [schema](const common::document::ResolvedDocument& doc) {
            return Kind::estimate_document_size(*schema, doc);
          },
          in.params.incremental_multipart_threshold_bytes, partial.cursor, slot, in.page_hook),
      [](cp::DocumentLogEntry e) { return Kind::from_scan(std::move(e)); });
  if (partial.cursor) {
    // The changes since the previous piece to documents that earlier pieces hold, newest first;
    // for vectors only the newest of each document.
    const cp::RepeatablePersistence reader(snapshot.persistence_reader(), new_ts,
                                           snapshot.retention_validator());
    const cp::TimestampRange range =
        backfill_ts == sync_types::Timestamp::max()
            ? cp::TimestampRange::half_open(backfill_ts, backfill_ts)
            : cp::TimestampRange::half_open(backfill_ts.succ(), new_ts.ts().succ());
    changes = chained(std::move(changes),
                      changes_at_or_before<typename Kind::Change>(
                          Kind::load_changes(reader, tablet, range, cp::Order::Desc), table_number,
                          *partial.cursor, std::is_same_v<Kind, VectorSearchIndex>,
                          [](const typename Kind::Change& c) -> const value::InternalDocumentId& {
                            return Kind::change_id(c);
                          }));
  }
  MultiSegmentBuildResult<Kind> result =
      co_await build_from_stream<Kind>(in.params.args, schema, in.dir->path(), std::move(changes),
                                       std::move(partial.segments), backfill_ts);
  if (!slot->written) throw errors::Error("new_cursor not set?");
  result.backfill_result = MultiSegmentBackfillResult{std::move(slot->cursor), new_ts.ts()};
  co_return result;
}

template <typename Kind>
runtime::Future<uint64_t> SearchFlusher<Kind>::build_one_inner(IndexBuild<Kind> job) {
  using Segment = typename Kind::Segment;
  using State = SearchOnDiskState<Segment>;
  auto dir = std::make_shared<const search::disk_index::TempDir>("quorva-search");
  database::Transaction tx = co_await params_.db.begin_system();
  const common::types::RepeatableTimestamp snapshot_ts = tx.begin_timestamp();
  const State& state = job.index_config.on_disk_state;
  MultipartBuildType<Segment> build;
  if (const auto* b = std::get_if<typename State::Backfilling>(&state.v)) {
    if (b->state.cursor) {
      const sync_types::Timestamp backfill_ts =
          snapshot_ts.prior_ts(b->state.cursor->last_segment_ts).ts();
      build =
          PartialBuild<Segment>{b->state.cursor->table_scan_cursor, backfill_ts, b->state.segments};
    } else {
      const std::optional<uint64_t> count = co_await tx.count_tablet(job.index_name.table());
      co_await bm::IndexBackfillModel(tx).initialize_search_index_backfill(job.index_id, count);
      const char* source = "search_flusher_initialize_backfill";
      (void)co_await params_.db.commit_with_write_source(std::move(tx), source);
      build = PartialBuild<Segment>{std::nullopt, snapshot_ts.ts(), {}};
    }
  } else if (state.form() == OnDiskForm::UnknownSnapshot) {
    throw errors::Error("Unknown index format, not rebuilding");
  } else {
    const sync_types::Timestamp checkpoint = co_await bm::IndexWorkerMetadataModel(tx)
                                                 .get_fast_forward_ts(state.snapshot().ts, job.index_id);
    const sync_types::Timestamp start = snapshot_ts.prior_ts(checkpoint).ts();
    build = IncrementalBuild<Segment>{start, state.segments()};
  }
  IndexBuildResult<Kind> result =
      co_await build_multipart_segment(job, std::move(build), snapshot_ts, std::move(dir));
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
runtime::Future<IndexBuildResult<Kind>> SearchFlusher<Kind>::build_multipart_segment(
    const IndexBuild<Kind>& job, MultipartBuildType<typename Kind::Segment> build_type,
    common::types::RepeatableTimestamp snapshot_ts,
    std::shared_ptr<const search::disk_index::TempDir> dir) {
  using Segment = typename Kind::Segment;
  BuildThreadInputs<Kind> inputs{params_,        job.index_config.developer_config,
                                 job.index_name, dir,
                                 job.by_id,      std::move(build_type),
                                 snapshot_ts,    read_max_pages_per_second(job.build_reason),
                                 page_hook_};
  MultiSegmentBuildResult<Kind> built = co_await run_on_thread<MultiSegmentBuildResult<Kind>>(
      params_.rt, "build_multipart_segment",
      [inputs = std::move(inputs)]() { return build_multipart_segment_in_dir<Kind>(inputs); });
  std::optional<Segment> uploaded;
  if (built.new_segment) {
    uploaded = co_await run_on_thread<Segment>(
        params_.rt, "upload_new_segment",
        [rt = params_.rt, storage = params_.args.storage, segment = std::move(*built.new_segment),
         dir]() { return Kind::upload_new_segment(rt, storage, segment); });
  }
  // The directory goes with the last of its holders (this task once both threads ended).
  dir.reset();

  IndexBuildResult<Kind> result;
  result.snapshot_ts = built.backfill_result ? built.backfill_result->new_ts : snapshot_ts.ts();
  result.segments = std::move(built.updated_previous_segments);
  if (uploaded) {
    result.new_segment_stats = segment_statistics(*uploaded);
    result.new_segment_id = uploaded->id;
    result.segments.push_back(std::move(*uploaded));
  }
  for (const Segment& s : result.segments) {
    result.total_stats = add_statistics(result.total_stats, segment_statistics(s));
  }
  result.backfill_result = std::move(built.backfill_result);
  co_return result;
}

template runtime::Future<MultiSegmentBuildResult<TextSearchIndex>> build_multipart_segment_in_dir(
    BuildThreadInputs<TextSearchIndex>);
template runtime::Future<MultiSegmentBuildResult<VectorSearchIndex>> build_multipart_segment_in_dir(
    BuildThreadInputs<VectorSearchIndex>);
template class SearchFlusher<TextSearchIndex>;
template class SearchFlusher<VectorSearchIndex>;

}  // namespace quorva::search_index_workers

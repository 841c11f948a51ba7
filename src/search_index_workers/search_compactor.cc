#include "search_index_workers/search_compactor.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/error/error.h"
#include "base/log/log.h"
#include "common/knobs/knobs.h"
#include "database/bootstrap_model/index.h"
#include "search_index_workers/flusher.h"
#include "search_index_workers/metrics.h"

// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quorva::search_index_workers {

namespace {
constexpr std::string_view kTarget = "search_index_workers";
namespace bm = database::bootstrap_model;

template <typename Kind>
std::string describe_segments(const std::vector<typename Kind::Segment>& segments,
                              const typename Kind::Spec& spec) {
  std::string out = "[";
  for (size_t i = 0; i < segments.size(); ++i) {
    if (i) out += ", ";
    out += describe_segment<Kind>(segments[i], spec);
  }
  return out + "]";
}
}  // namespace

CompactionConfig CompactionConfig::from_knobs() {
  namespace k = common::knobs;
  CompactionConfig c;
  c.max_deleted_percentage = k::MAX_SEGMENT_DELETED_PERCENTAGE.get();
  c.small_segment_threshold_bytes = k::VECTOR_INDEX_SIZE_HARD_LIMIT.get();
  c.min_compaction_segments = k::MIN_COMPACTION_SEGMENTS.get();
  c.max_segment_size_bytes = k::SEGMENT_MAX_SIZE_BYTES.get();
  return c;
}

std::optional<std::vector<size_t>> get_compactable_segments(
    const std::vector<std::pair<size_t, uint64_t>>& sized, const CompactionConfig& config) {
  std::vector<std::pair<size_t, uint64_t>> sorted = sized;
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto& a, const auto& b) { return a.second < b.second; });
  std::vector<size_t> taken;
  uint64_t total = 0;
  for (const auto& [position, size] : sorted) {
    uint64_t next = 0;
    if (__builtin_add_overflow(total, size, &next)) throw errors::Error("Overflowed size!");
    if (next > config.max_segment_size_bytes) break;
    total = next;
    taken.push_back(position);
  }
  if (taken.size() < config.min_compaction_segments) return std::nullopt;
  return taken;
}

std::optional<SegmentsToCompact> find_segments_to_compact(const std::vector<SegmentFacts>& segments,
                                                          const CompactionConfig& config) {
  std::vector<std::pair<size_t, uint64_t>> small, large;
  for (size_t i = 0; i < segments.size(); ++i) {
    const uint64_t size = segments[i].size_bytes;
    (size <= config.small_segment_threshold_bytes ? small : large).emplace_back(i, size);
  }
  if (auto chosen = get_compactable_segments(small, config)) {
    return SegmentsToCompact{std::move(*chosen), CompactionReason::SmallSegments};
  }
  if (auto chosen = get_compactable_segments(large, config)) {
    return SegmentsToCompact{std::move(*chosen), CompactionReason::LargeSegments};
  }
  for (const auto& [position, size] : large) {
    const SegmentFacts& s = segments[position];
    if (s.num_documents == 0) continue;
    const double fraction =
        static_cast<double>(s.num_deleted) / static_cast<double>(s.num_documents);
    if (fraction > config.max_deleted_percentage && size > config.small_segment_threshold_bytes) {
      return SegmentsToCompact{{position}, CompactionReason::Deletes};
    }
  }
  if (log::enabled(log::Level::trace, kTarget)) {
    std::string list = "[";
    for (size_t i = 0; i < segments.size(); ++i) {
      list += fmt::format("{}(\"{}\", {}, {})", i ? ", " : "", segments[i].id,
                          segments[i].num_documents, segments[i].num_deleted);
    }
    log::trace(kTarget, "Found no segments to compact, segments: {}]", list);
  }
  return std::nullopt;
}

std::vector<size_t> pick_for_job(std::vector<size_t> positions, CompactionReason reason,
                                 size_t max_segments, runtime::Rng& rng) {
  std::shuffle(positions.begin(), positions.end(), rng);
  log::info(kTarget, "Compacting {} segments out of {} that need compaction for reason: {}",
            max_segments, positions.size(), debug_name(reason));
  if (positions.size() > max_segments) positions.resize(max_segments);
  return positions;
}

uint64_t checked_compaction_size(const std::vector<SegmentFacts>& segments) {
  if (segments.empty()) {
    throw errors::Error("Condition failed: `segments_to_compact.len() > 0` (0 vs 0)");
  }
  uint64_t total = 0;
  for (const SegmentFacts& s : segments) {
    if (__builtin_add_overflow(total, s.size_bytes, &total)) {
      throw errors::Error("Summing document sizes overflowed");
    }
  }
  return total;
}

template <typename Kind>
runtime::Future<StepResult> SearchIndexCompactor<Kind>::step() {
  std::optional<database::Token> token;
  std::vector<CompactionJob<Kind>> jobs = co_await needs_compaction(token);
  if (!jobs.empty()) {
    log::info(kTarget, "SearchIndexCompactor has {} {} indexes to build", jobs.size(), Kind::kName);
  }
  StepResult result;
  for (CompactionJob<Kind>& job : jobs) {
    const std::string name = job.index_name.to_string();
    const uint64_t count = co_await build_one(std::move(job));
    result.built[name] = count;
  }
  if (!jobs.empty()) {
    log::info(kTarget, "SearchIndexCompactor built {} {} indexes", jobs.size(), Kind::kName);
  }
  result.wait_for_invalidation = wait_for_invalidation_of(db_, std::move(*token));
  co_return result;
}

template <typename Kind>
runtime::Future<std::vector<CompactionJob<Kind>>> SearchIndexCompactor<Kind>::needs_compaction(
    std::optional<database::Token>& token) {
  using State = SearchOnDiskState<Segment>;
  database::Transaction tx = co_await db_.begin_system();
  const std::vector<bm::ParsedTabletIndex> indexes =
      co_await bm::IndexModel(tx).get_all_non_empty_search_indexes();
  const std::unique_ptr<runtime::Rng> rng = rt_->rng();
  std::vector<CompactionJob<Kind>> jobs;
  for (const bm::ParsedTabletIndex& doc : indexes) {
    std::optional<typename Kind::Config> config = Kind::get_config(doc->config);
    if (!config) continue;
    const std::string name = doc->name.to_string();
    const State& state = config->on_disk_state;
    if (const auto* b = std::get_if<typename State::Backfilling>(&state.v)) {
      if (!b->state.cursor) continue;
    } else if (state.form() == OnDiskForm::UnknownSnapshot) {
      log::info(kTarget, "Skipping {} index for compaction: {} because it is not backfilling",
                Kind::kName, name);
      continue;
    }
    const std::vector<Segment> candidates = state.segments();
    std::vector<SegmentFacts> facts;
    for (const Segment& s : candidates) {
      facts.push_back(segment_facts<Kind>(s, config->developer_config));
    }
    std::optional<SegmentsToCompact> chosen = find_segments_to_compact(facts, config_);
    if (!chosen) continue;
    log::info(kTarget, "Queueing {} index for compaction: {} for reason: {}", Kind::kName, name,
              debug_name(chosen->reason));
    const std::vector<size_t> picked =
        pick_for_job(std::move(chosen->positions), chosen->reason,
                     common::knobs::MAX_COMPACTION_SEGMENTS.get(), *rng);
    CompactionJob<Kind> job{doc.id(), doc->name, std::move(*config), {}, chosen->reason};
    for (const size_t p : picked) job.segments_to_compact.push_back(candidates[p]);
    jobs.push_back(std::move(job));
  }
  token.emplace(std::move(tx).into_token());
  co_return jobs;
}

template <typename Kind>
runtime::Future<uint64_t> SearchIndexCompactor<Kind>::build_one(CompactionJob<Kind> job) {
  metrics::StatusTimer timer = compaction_build_one_timer(Kind::kType, job.compaction_reason);
  const uint64_t count = co_await build_one_inner(std::move(job));
  timer.finish();
  co_return count;
}

template <typename Kind>
runtime::Future<uint64_t> SearchIndexCompactor<Kind>::build_one_inner(CompactionJob<Kind> job) {
  using State = SearchOnDiskState<Segment>;
  const State& state = job.index_config.on_disk_state;
  sync_types::Timestamp segments_ts = sync_types::Timestamp::min();
  if (const auto* b = std::get_if<typename State::Backfilling>(&state.v)) {
    if (!b->state.cursor) {
      throw errors::Error(fmt::format(
          "Trying to compact backfilling {} segments with no backfill timestamp", Kind::kName));
    }
    segments_ts = b->state.cursor->last_segment_ts;
  } else {
    segments_ts = state.snapshot().ts;
  }
  Segment merged = co_await compact(job);
  const bool debug = log::enabled(log::Level::debug, kTarget);
  const typename Kind::Spec& spec = job.index_config.developer_config;
  const std::string compacted = debug ? describe_segments<Kind>(job.segments_to_compact, spec) : "";
  const std::string result = debug ? describe_segment<Kind>(merged, spec) : "";
  const uint32_t pages_per_second = common::knobs::SEARCH_WORKER_PASSIVE_PAGES_PER_SECOND.get().get();
  co_await writer_->commit_compaction(job.metadata_id, job.index_name, spec, segments_ts,
                                      job.segments_to_compact, std::move(merged), pages_per_second);
  if (debug) log::debug(kTarget, "Compacted {} segments to {}", compacted, result);
  co_return job.segments_to_compact.size();
}

template <typename Kind>
runtime::Future<typename Kind::Segment> SearchIndexCompactor<Kind>::compact(
    const CompactionJob<Kind>& job) {
  const typename Kind::Spec& spec = job.index_config.developer_config;
  std::vector<SegmentFacts> facts;
  for (const Segment& s : job.segments_to_compact) facts.push_back(segment_facts<Kind>(s, spec));
  const uint64_t total = checked_compaction_size(facts);
  log_compaction_total_segments(Kind::kType, facts.size());
  if (total > config_.max_segment_size_bytes) {
    throw errors::Error(fmt::format(
        "Trying to compact {} segments with total size {} > our max size of {}, segments: {}",
        facts.size(), total, config_.max_segment_size_bytes,
        describe_segments<Kind>(job.segments_to_compact, spec)));
  }
  if (log::enabled(log::Level::debug, kTarget)) {
    log::debug(kTarget,
               "Found {} segments to compact with an expected size of {}, max allowed size of {}, "
               "segments: {}",
               facts.size(), total, config_.max_segment_size_bytes,
               describe_segments<Kind>(job.segments_to_compact, spec));
  }
  if (!searcher_) throw errors::Error("No searcher to merge the segments with");
  Segment merged =
      co_await Kind::execute_compaction(searcher_, storage_, spec, job.segments_to_compact);
  log_compaction_compacted_segment_num_documents_total(Kind::kType, Kind::num_documents(merged));
  co_return merged;
}

template class SearchIndexCompactor<TextSearchIndex>;
template class SearchIndexCompactor<VectorSearchIndex>;

}  // namespace quorva::search_index_workers

#include "search_index_workers/search_compactor.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/error/error.h"
#include "base/log/log.h"
#include "common/knobs/knobs.h"

namespace quorva::search_index_workers {

namespace {
constexpr std::string_view kTarget = "search_index_workers";
}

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

}  // namespace quorva::search_index_workers

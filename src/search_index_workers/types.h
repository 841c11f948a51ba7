#pragma once
// The small value types shared by the search index flushers, compactors and their metrics.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "sync_types/timestamp.h"

namespace quorva::search_index_workers {

// The role of a flusher: which build reasons it takes.
enum class FlusherType : uint8_t {
  // Takes `TooOld` and `TooLarge`.
  LiveFlush = 0,
  // Takes `Backfilling` and `VersionMismatch`.
  Backfill = 1,
};

// Why a flusher builds a segment for an index.
enum class BuildReason : uint8_t {
  Backfilling = 0,
  TooOld = 1,
  TooLarge = 2,
  VersionMismatch = 3,
};

// Why a compactor merges segments.
enum class CompactionReason : uint8_t {
  SmallSegments = 0,
  LargeSegments = 1,
  Deletes = 2,
};

// Where a backfill piece ended: after the key of its last document, or at the end of the table
// (`new_cursor` none); `new_ts` is the snapshot the piece read the table at.
struct MultiSegmentBackfillResult {
  std::optional<std::vector<uint8_t>> new_cursor;
  sync_types::Timestamp new_ts = sync_types::Timestamp::min();
};

// At most this many previous segments of an index move to or from the search storage at once.
inline constexpr size_t kMaxConcurrentSegmentTransfers = 20;

// The variant names, as log lines show them.
std::string_view debug_name(FlusherType t);
std::string_view debug_name(BuildReason r);
std::string_view debug_name(CompactionReason r);
// "small", "large" or "deletes".
std::string_view metric_label(CompactionReason r);

// The most pages per second a build for this reason reads: `SEARCH_WORKER_PAGES_PER_SECOND` for
// `Backfilling` and `TooLarge`, `SEARCH_WORKER_PASSIVE_PAGES_PER_SECOND` for the other two.
uint32_t read_max_pages_per_second(BuildReason r);

// The row rate of a build: the document page size times the pages per second; "Invalid row rate
// limit" when that is 0 or does not fit in 32 bits.
uint32_t rows_per_second(uint64_t page_size, uint64_t pages_per_second);

// Whether a flusher of this type builds for this reason.
bool flusher_takes(FlusherType t, BuildReason r);

}  // namespace quorva::search_index_workers

#include "search_index_workers/types.h"

#include "base/error/error.h"
#include "common/knobs/knobs.h"

namespace quorva::search_index_workers {

namespace knobs = common::knobs;

std::string_view debug_name(FlusherType t) {
  return t == FlusherType::LiveFlush ? "LiveFlush" : "Backfill";
}

std::string_view debug_name(BuildReason r) {
  switch (r) {
    case BuildReason::Backfilling:
      return "Backfilling";
    case BuildReason::TooOld:
      return "TooOld";
    case BuildReason::TooLarge:
      return "TooLarge";
    case BuildReason::VersionMismatch:
      return "VersionMismatch";
  }
  return "";
}

std::string_view debug_name(CompactionReason r) {
  switch (r) {
    case CompactionReason::SmallSegments:
      return "SmallSegments";
    case CompactionReason::LargeSegments:
      return "LargeSegments";
    case CompactionReason::Deletes:
      return "Deletes";
  }
  return "";
}

std::string_view metric_label(CompactionReason r) {
  switch (r) {
    case CompactionReason::SmallSegments:
      return "small";
    case CompactionReason::LargeSegments:
      return "large";
    case CompactionReason::Deletes:
      return "deletes";
  }
  return "";
}

uint32_t read_max_pages_per_second(BuildReason r) {
  switch (r) {
    case BuildReason::Backfilling:
    case BuildReason::TooLarge:
      return knobs::SEARCH_WORKER_PAGES_PER_SECOND.get().get();
    case BuildReason::TooOld:
    case BuildReason::VersionMismatch:
      return knobs::SEARCH_WORKER_PASSIVE_PAGES_PER_SECOND.get().get();
  }
  return knobs::SEARCH_WORKER_PASSIVE_PAGES_PER_SECOND.get().get();
}

uint32_t rows_per_second(uint64_t page_size, uint64_t pages_per_second) {
  uint64_t rows = 0;
  if (__builtin_mul_overflow(page_size, pages_per_second, &rows) || rows == 0 ||
      rows > UINT32_MAX) {
    throw errors::Error("Invalid row rate limit");
  }
  return static_cast<uint32_t>(rows);
}

bool flusher_takes(FlusherType t, BuildReason r) {
  if (t == FlusherType::LiveFlush) return r == BuildReason::TooOld || r == BuildReason::TooLarge;
  return r == BuildReason::Backfilling || r == BuildReason::VersionMismatch;
}

}  // namespace quorva::search_index_workers

#include "search_index_workers/search_flusher.h"

#include "base/error/error.h"
#include "base/log/log.h"
#include "sync_types/duration.h"

namespace quorva::search_index_workers {

namespace {
constexpr std::string_view kTarget = "search_index_workers";
}

std::optional<BuildReason> choose_build_reason(const BuildChoice& c) {
  switch (c.form) {
    case OnDiskForm::Backfilling:
      return BuildReason::Backfilling;
    case OnDiskForm::UnknownSnapshot:
      return BuildReason::VersionMismatch;
    case OnDiskForm::MultiSegmentSnapshot:
      break;
  }
  if (c.checkpoint > c.step_ts) {
    throw errors::Error("Condition failed: `ts <= *step_ts` (" + c.checkpoint.display() + " vs " +
                        c.step_ts.display() + ")");
  }
  const sync_types::Duration age =
      sync_types::Duration::from_nanos(c.step_ts.nanos() - c.checkpoint.nanos());
  const bool too_old =
      age >= sync_types::Duration::from_secs(static_cast<uint64_t>(c.max_checkpoint_age.count())) &&
      c.memory_size > 0;
  if (too_old) {
    log::info(kTarget, "Non-empty index is too old, age: {}, size: {}", age.debug_string(),
              c.memory_size);
  }
  log::debug(kTarget, "Search index {} (index id {}) index size is {}, soft limit is {}",
             c.index_name, c.index_id, c.memory_size, c.soft_limit);
  if (c.memory_size > c.soft_limit) return BuildReason::TooLarge;
  if (too_old) return BuildReason::TooOld;
  return std::nullopt;
}

}  // namespace quorva::search_index_workers

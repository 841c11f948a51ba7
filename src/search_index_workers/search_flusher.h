#pragma once
// What a search flusher builds: for one index of its kind, whether a new segment is due and why.
// The reason follows the index's on-disk state, its checkpoint (the later of its snapshot and
// fast-forward timestamps), the step's timestamp and the size of its memory index; a flusher
// builds only the reasons of its type (`flusher_takes`).
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "search_index_workers/types.h"
#include "sync_types/timestamp.h"

namespace quorva::search_index_workers {

// The part of an index's on-disk state the choice looks at.
enum class OnDiskForm : uint8_t {
  Backfilling,
  // Backfilled or snapshotted, with snapshot data of a form this server does not read.
  UnknownSnapshot,
  // Backfilled or snapshotted with a segment list.
  MultiSegmentSnapshot,
};

struct BuildChoice {
  OnDiskForm form = OnDiskForm::Backfilling;
  // Used for a multi-segment snapshot only.
  sync_types::Timestamp checkpoint = sync_types::Timestamp::from_u64(0);
  sync_types::Timestamp step_ts = sync_types::Timestamp::from_u64(0);
  // Bytes of the index's memory index (0 when the kind reports none for it).
  uint64_t memory_size = 0;
  uint64_t soft_limit = 0;
  std::chrono::seconds max_checkpoint_age{0};
  // For the log lines.
  std::string index_name;
  std::string index_id;
};

// `Backfilling` for a backfilling index, `VersionMismatch` for unknown snapshot data; for a
// segment list `TooLarge` when the memory index is above the soft limit, else `TooOld` when it is
// not empty and the checkpoint is at least the maximum age behind the step, else none. A
// checkpoint after the step fails with "Condition failed: `ts <= *step_ts` (.. vs ..)".
std::optional<BuildReason> choose_build_reason(const BuildChoice& c);

}  // namespace quorva::search_index_workers

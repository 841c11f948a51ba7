#pragma once
// Shared pieces of the segment tests: a temporary directory, the earlier segments of an index as
// a flush deletes from them (over loaded segments' own trackers), document log entries, and a
// built segment restored from its archive and loaded as a searcher would.
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <system_error>
#include <vector>

#include "common/persistence/rows.h"
#include "vector/brenix_segments.h"

namespace quorva::vector::testing {

struct TempDir {
  std::filesystem::path path;
  TempDir() {
    char tmpl[] = "/tmp/quorva-vecseg-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  // Snapshots clear their scratch directories from threads of their own, which can make one pass
  // fail on an entry that vanished under it.
  ~TempDir() {
    std::error_code ec;
    for (int attempt = 0; attempt < 5; ++attempt) {
      std::filesystem::remove_all(path, ec);
      if (!ec) return;
    }
  }
};

// Marks a point deleted in whichever loaded segment holds it live.
class LoadedPreviousSegments final : public PreviousVectorSegmentsDeleter {
 public:
  std::vector<segment::Segment*> segments;
  void maybe_delete_brenix(const segment::ExtendedPointId& point) override {
    for (segment::Segment* s : segments) {
      auto tracker = s->id_tracker()->borrow_mut();
      const auto offset = (*tracker)->internal_id(point);
      if (offset && !(*tracker)->is_deleted_point(*offset)) (*tracker)->drop(point);
    }
  }
};

inline common::persistence::DocumentLogEntry log_entry(const common::document::ResolvedDocument& d,
                                                       uint64_t ts) {
  return {sync_types::Timestamp::from_u64(ts), d.id().internal_document_id(), d, std::nullopt};
}

inline common::persistence::DocumentLogEntry tombstone(const common::document::ResolvedDocument& d,
                                                       uint64_t ts) {
  common::persistence::DocumentLogEntry e = log_entry(d, ts);
  e.value.reset();
  return e;
}

// The local paths of a snapshot once its archive is unpacked beside it.
inline UntarredVectorDiskSegmentPaths untarred(const VectorSegmentSnapshotPaths& p) {
  return {p.segment.parent_path() / p.segment.stem(), p.uuids, p.deleted_bitset};
}

inline std::unique_ptr<segment::Segment> restore_and_load(const VectorDiskSegmentValues& v) {
  restore_segment_from_tar(v.paths.segment);
  return load_disk_segment(untarred(v.paths));
}

}  // namespace quorva::vector::testing

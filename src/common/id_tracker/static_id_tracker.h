#pragma once
// The read-only id tracker of a stored search segment, loaded from its id tracker file
// (memory_id_tracker.h has the layout): the ids in one block indexed by offset, and the static
// map answering id -> offset with three cell reads and one 16-byte comparison. Never changed after
// loading; any number of threads may read it at once.
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>

#include "common/id_tracker/csf_map.h"

namespace quorva::common::id_tracker {

class StaticIdTracker {
 public:
  // Reads and checks an id tracker file, under the trace span
  // "common::id_tracker::StaticIdTracker::load_from_path", timing the load (success or failure)
  // in "load_id_tracker_seconds" and recording the file's length in "id_tracker_size_bytes".
  // Failures: "Condition failed: `reader.read_u8()? == ID_TABLE_VERSION` (<byte> vs 1)";
  // "Condition failed: `expected_len == file_len` (<9 + 16 x count + map_len> vs <length>)",
  // checked before the ids are allocated; "Invalid id tracker file: ..." for a static map whose
  // sizes do not fit its section or its own cells; IO errors as they are.
  static StaticIdTracker load_from_path(const std::filesystem::path& path);

  // The offset of a stored id; nothing for any other id.
  std::optional<uint32_t> lookup(const QuorvaId& id) const {
    uint64_t v = map_.get(id);
    if (v >= count_) return std::nullopt;
    if (std::memcmp(ids_.data() + 16 * v, id.data(), 16) != 0) return std::nullopt;
    return static_cast<uint32_t>(v);
  }

  // The id stored at `offset`; nothing at or above the count.
  std::optional<QuorvaId> get_quorva_id(uint32_t offset) const {
    if (offset >= count_) return std::nullopt;
    QuorvaId id;
    std::memcpy(id.data(), ids_.data() + 16 * static_cast<uint64_t>(offset), 16);
    return id;
  }

  uint32_t count() const { return count_; }
  const CsfMap& map() const { return map_; }

 private:
  StaticIdTracker(uint32_t count, LargeBuffer ids, CsfMap map)
      : count_(count), ids_(std::move(ids)), map_(std::move(map)) {}

  uint32_t count_;
  LargeBuffer ids_;
  CsfMap map_;
};

}  // namespace quorva::common::id_tracker

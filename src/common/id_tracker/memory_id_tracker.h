#pragma once
// The id tracker of a search segment being built: which 16-byte id (a document's internal id, or
// a vector point's UUID bytes) sits at which dense segment offset, in both directions. Written
// once the segment is finished as the id tracker file that `StaticIdTracker` loads.
//
// Id tracker file (integers little-endian):
//   version  1         ID_TABLE_VERSION (1)
//   count    u32       number of ids
//   map_len  u32       length of the static map section
//   ids      16 x count  the ids in offset order
//   map      map_len   the static map (csf_map.h)
#include <absl/container/btree_map.h>

#include <cstdint>
#include <filesystem>
#include <optional>

#include "common/id_tracker/csf_map.h"
#include "common/id_tracker/segment_file_io.h"

namespace quorva::common::id_tracker {

inline constexpr uint8_t ID_TABLE_VERSION = 1;

class MemoryIdTracker {
 public:
  // Records the pair in both directions, replacing what either map held under the same offset or
  // the same id. An id that an offset no longer carries loses its reverse entry, so `index_id`
  // never answers with an offset that now holds another id.
  void insert(uint32_t offset, const QuorvaId& id);

  std::optional<uint32_t> index_id(const QuorvaId& id) const;
  std::optional<QuorvaId> quorva_id(uint32_t offset) const;
  size_t size() const { return by_offset_.size(); }
  // Every pair, by offset and by id.
  const absl::btree_map<uint32_t, QuorvaId>& by_offset() const { return by_offset_; }
  const absl::btree_map<QuorvaId, uint32_t>& by_id() const { return by_id_; }

  // Empty, or the largest offset equals the number of entries minus one; else
  // "Non-contiguous offsets".
  void check_invariants() const;

  // Writes the id tracker file into `writer` and flushes its buffer. Every check (contiguous
  // offsets, 32-bit sizes, the static map build: "Failed to create CsfMap" when it cannot be
  // built, as when two offsets carry the same id) runs before the first byte is written.
  void write_id_tracker(BufferedFileWriter& writer) const;
  // The file's bytes.
  std::vector<uint8_t> to_bytes() const;
  // Writes the file at `path` through a temporary file, synced and renamed into place: a failure
  // leaves whatever was at `path` before.
  void write_id_tracker_to_path(const std::filesystem::path& path) const;

 private:
  // The whole file but the ids: header then map section, split around where the ids go.
  struct Encoded {
    std::vector<uint8_t> header;
    std::vector<uint8_t> map;
  };
  Encoded encode() const;

  absl::btree_map<uint32_t, QuorvaId> by_offset_;
  absl::btree_map<QuorvaId, uint32_t> by_id_;
};

}  // namespace quorva::common::id_tracker

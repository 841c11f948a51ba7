#pragma once
// A growable array of flags in a memory-mapped file. The file grows in powers of two from 1 MiB;
// when the flags outgrow it they are copied to the other of two files ("flags_a.dat",
// "flags_b.dat"), which is resized and mapped in place of the first. "status.dat" holds the flag
// count and the current file number (two u64, little-endian).
#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>

#include "vector_engine/common/mmap_type.h"
#include "vector_engine/segment/common/flusher.h"
#include "vector_engine/segment/vector_storage/common.h"

namespace quorva::segment {

class DynamicMmapFlags {
 public:
  struct Status {
    uint64_t len = 0;
    uint64_t current_file_id = 0;
  };

  // Throws OperationError.
  static DynamicMmapFlags open(const std::filesystem::path& dir);

  size_t len() const { return status_.get().len; }
  // False at or beyond the flag count.
  bool get(size_t i) const { return i < len() && flags_.get(i); }
  // Writes the flag of an index below len() and returns its previous value.
  bool replace(size_t i, bool value) { return flags_.replace(i, value); }
  // Refuses to shrink ("Cannot shrink the mmap flags from {} to {}").
  void set_len(size_t new_len);
  BitSlice as_slice() const { return flags_.as_slice(); }
  Flusher flusher() const;
  std::vector<std::filesystem::path> files() const;

  // The file length for a flag count: at least 1 MiB, else the next power of two of the bytes.
  static uint64_t capacity_bytes(uint64_t count);

 private:
  struct Slot {
    std::mutex mutex;
    brenix_common::MmapPtr mmap;
  };
  std::filesystem::path flags_path(uint64_t id) const;
  brenix_common::MmapBitSlice open_mmap(uint64_t count, uint64_t id) const;

  std::filesystem::path dir_;
  brenix_common::MmapValue<Status> status_;
  brenix_common::MmapBitSlice flags_;
  std::shared_ptr<Slot> slot_ = std::make_shared<Slot>();
};

}  // namespace quorva::segment

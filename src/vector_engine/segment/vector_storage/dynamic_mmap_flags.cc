#include "vector_engine/segment/vector_storage/dynamic_mmap_flags.h"

#include <fmt/format.h>

#include <bit>
#include <system_error>

#include "base/log/log.h"
#include "vector_engine/segment/common/operation_error.h"

namespace quorva::segment {

namespace fs = std::filesystem;

uint64_t DynamicMmapFlags::capacity_bytes(uint64_t count) {
  const uint64_t bytes = (count + 7) / 8;
  const uint64_t pow2 = bytes <= 1 ? 1 : std::bit_ceil(bytes);
  return pow2 < 1048576 ? 1048576 : pow2;
}

fs::path DynamicMmapFlags::flags_path(uint64_t id) const {
  return dir_ / (id == 0 ? "flags_a.dat" : "flags_b.dat");
}

brenix_common::MmapBitSlice DynamicMmapFlags::open_mmap(uint64_t count, uint64_t id) const {
  const fs::path path = flags_path(id);
  brenix_common::create_and_ensure_length(path, capacity_bytes(count));
  brenix_common::MmapPtr mmap;
  try {
    mmap = brenix_common::open_write_mmap(path);
  } catch (...) {
    log::debug("segment::common::error_logging", "Error while: {}", "Open mmap flags for writing");
    throw;
  }
  try {
    mmap->madvise(brenix_common::Advice::kWillNeed);
  } catch (const brenix_common::IoError& e) {
    log::error("segment::vector_storage::dynamic_mmap_flags",
               "Failed to advise MADV_WILLNEED for deleted flags: {}", e.message());
  }
  return brenix_common::MmapBitSlice::try_from(std::move(mmap), 0);
}

DynamicMmapFlags DynamicMmapFlags::open(const fs::path& dir) {
  return convert_errors([&] {
    DynamicMmapFlags f;
    f.dir_ = dir;
    fs::create_directories(dir);
    const fs::path status_path = dir / "status.dat";
    std::error_code ec;
    if (!fs::exists(status_path, ec))
      brenix_common::create_and_ensure_length(status_path, sizeof(Status));
    f.status_ =
        brenix_common::MmapValue<Status>::try_from(brenix_common::open_write_mmap(status_path));
    const Status st = f.status_.get();
    if (st.current_file_id > 1) {
      throw OperationError::service_error(fmt::format("Invalid flags file number {} in {}",
                                                      st.current_file_id, status_path.string()));
    }
    f.flags_ = f.open_mmap(st.len, st.current_file_id);
    f.slot_->mmap = f.flags_.mmap();
    return f;
  });
}

void DynamicMmapFlags::set_len(size_t new_len) {
  Status st = status_.get();
  if (new_len == st.len) return;
  if (new_len < st.len) {
    throw OperationError::service_error(
        fmt::format("Cannot shrink the mmap flags from {} to {}", st.len, new_len));
  }
  if (new_len > 8 * capacity_bytes(st.len)) {
    convert_errors([&] {
      flags_.mmap()->flush();
      const uint64_t other = 1 - st.current_file_id;
      fs::copy_file(flags_path(st.current_file_id), flags_path(other),
                    fs::copy_options::overwrite_existing);
      auto fresh = open_mmap(new_len, other);
      {
        std::lock_guard lock(slot_->mutex);
        slot_->mmap = fresh.mmap();
        flags_ = std::move(fresh);
      }
      st.current_file_id = other;
    });
  }
  st.len = new_len;
  status_.set(st);
}

Flusher DynamicMmapFlags::flusher() const {
  return [slot = slot_, status = status_.flusher()] {
    convert_errors([&] {
      brenix_common::MmapPtr current;
      {
        std::lock_guard lock(slot->mutex);
        current = slot->mmap;
      }
      current->flush();
      status();
    });
  };
}

std::vector<fs::path> DynamicMmapFlags::files() const {
  return {dir_ / "status.dat", flags_path(status_.get().current_file_id)};
}

}  // namespace quorva::segment

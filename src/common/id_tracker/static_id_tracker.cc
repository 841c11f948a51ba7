#include "common/id_tracker/static_id_tracker.h"

#include "common/id_tracker/memory_id_tracker.h"
#include "common/metrics/shared_metrics.h"
#include "common/tracing/span.h"

namespace quorva::common::id_tracker {

StaticIdTracker StaticIdTracker::load_from_path(const std::filesystem::path& path) {
  auto span =
      tracing::Span::enter_with_local_parent("common::id_tracker::StaticIdTracker::load_from_path");
  tracing::LocalParentGuard guard(span);
  // Records when the load ends, by return or by exception.
  auto timer = metrics::load_id_tracker_timer();

  BufferedFileReader reader(path);
  const uint64_t file_len = reader.file_len();
  metrics::log_id_tracker_size(file_len);

  uint8_t version = reader.read_u8();
  if (version != ID_TABLE_VERSION) {
    throw condition_failed("reader.read_u8()? == ID_TABLE_VERSION", version, ID_TABLE_VERSION);
  }
  uint32_t count = reader.read_u32_le();
  uint32_t map_len = reader.read_u32_le();
  // Checked before allocating, so that a damaged count cannot force a huge allocation.
  uint64_t expected_len = 9 + 16 * static_cast<uint64_t>(count) + map_len;
  if (expected_len != file_len) {
    throw condition_failed("expected_len == file_len", expected_len, file_len);
  }
  LargeBuffer ids = LargeBuffer::allocate(16 * static_cast<uint64_t>(count), /*zeroed=*/false);
  reader.read_exact(std::span<uint8_t>(ids.data(), ids.size()));
  CsfMap map = CsfMap::read(reader, map_len);
  return StaticIdTracker(count, std::move(ids), std::move(map));
}

}  // namespace quorva::common::id_tracker

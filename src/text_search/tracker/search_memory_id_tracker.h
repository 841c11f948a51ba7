#pragma once
// The id tracker of a text segment being built: text-engine document ids (dense, 0 to n - 1) to
// 16-byte document ids and back. Written as the common search-segment id tracker file, which the
// segment cache opens read-only. One builder owns it; writing blocks.
#include <cstdint>
#include <filesystem>

#include "common/id_tracker/memory_id_tracker.h"
#include "value/internal_id.h"

namespace quorva::text_search::tracker {

class SearchMemoryIdTracker {
 public:
  // Links `id` to `offset`. A document id linked before fails with "Id {} already exists in
  // SearchIdTracker with lumivar id: Some({}), was going to be set to {}" and changes nothing.
  void set_link(const value::InternalId& id, uint32_t offset);

  // Creates (or truncates) the file, writes it through an 8 KiB buffer, data-syncs and closes it.
  // "Non-contiguous offsets" when some offset below the count was never linked. A partial file
  // stays on failure.
  void write(const std::filesystem::path& path) &&;

  const common::id_tracker::MemoryIdTracker& id_tracker() const { return id_tracker_; }

 private:
  common::id_tracker::MemoryIdTracker id_tracker_;
};

}  // namespace quorva::text_search::tracker

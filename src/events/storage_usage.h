#pragma once
// Usage accounting of user file storage: every upload and download of a stored file is one
// storage call, whose bytes are then counted as ingress (uploads) or egress (downloads) of the
// component that owns the file.
//
// The usage tracking layer implements these (its `UsageCounter`); the file storage and the
// application's file operations only call them. Implementations are shared and thread-safe.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/components/component_path.h"
#include "common/runtime/runtime.h"
#include "common/types/storage_uuid.h"
#include "value/sha256.h"

namespace quorva::events::usage {

// The traffic of one storage call.
class StorageCallTracker {
 public:
  virtual ~StorageCallTracker() = default;
  virtual runtime::Future<void> track_storage_ingress(common::components::ComponentPath component,
                                                      std::string tag, uint64_t bytes) = 0;
  virtual runtime::Future<void> track_storage_egress(common::components::ComponentPath component,
                                                     std::string tag, uint64_t bytes) = 0;
};

class StorageUsageTracker {
 public:
  virtual ~StorageUsageTracker() = default;
  // Records one call of `storage_api` ("store", "get range") on the file `storage_id` and
  // answers the tracker of that call's bytes.
  virtual runtime::Future<std::shared_ptr<StorageCallTracker>> track_storage_call(
      common::components::ComponentPath component, std::string storage_api,
      common::types::StorageUuid storage_id, std::optional<std::string> content_type,
      value::Sha256Digest sha256) = 0;
};

using StorageUsageTrackerPtr = std::shared_ptr<StorageUsageTracker>;

}  // namespace quorva::events::usage

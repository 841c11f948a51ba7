#include "fivetran_destination/api_types.h"

namespace quorva::fivetran_destination {

std::string_view to_string(BatchWriteOperation op) noexcept {
  return kBatchWriteOperationNames[static_cast<size_t>(op)];
}

std::string_view to_string(DeleteType type) noexcept {
  return kDeleteTypeNames[static_cast<size_t>(type)];
}

}  // namespace quorva::fivetran_destination

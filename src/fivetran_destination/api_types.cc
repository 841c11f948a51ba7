#include "fivetran_destination/api_types.h"

namespace quorva::fivetran_destination {

std::string_view to_string(BatchWriteOperation op) noexcept {
  switch (op) {
    case BatchWriteOperation::Upsert:
      return "Upsert";
    case BatchWriteOperation::Update:
      return "Update";
    case BatchWriteOperation::HardDelete:
      return "HardDelete";
  }
  return "";
}

std::string_view to_string(DeleteType type) noexcept {
  return type == DeleteType::SoftDelete ? "SoftDelete" : "HardDelete";
}

}  // namespace quorva::fivetran_destination

#include "common/components/component_id.h"

#include "base/error/error.h"

namespace quorva::common::components {

ComponentId ComponentId::child(uint32_t table_number, const std::array<uint8_t, 16>& internal_id) {
  if (table_number == 0) throw errors::Error("Condition failed: `value > 0` (0 vs 0)");
  ComponentId id;
  id.table_number_ = table_number;
  id.internal_id_ = internal_id;
  return id;
}

std::optional<uint32_t> ComponentId::table_number() const noexcept {
  if (is_root()) return std::nullopt;
  return table_number_;
}

std::optional<std::array<uint8_t, 16>> ComponentId::internal_id() const noexcept {
  if (is_root()) return std::nullopt;
  return internal_id_;
}

ComponentDefinitionId ComponentDefinitionId::child(uint32_t table_number,
                                                   const std::array<uint8_t, 16>& internal_id) {
  if (table_number == 0) throw errors::Error("Condition failed: `value > 0` (0 vs 0)");
  ComponentDefinitionId id;
  id.table_number_ = table_number;
  id.internal_id_ = internal_id;
  return id;
}

std::optional<uint32_t> ComponentDefinitionId::table_number() const noexcept {
  if (is_root()) return std::nullopt;
  return table_number_;
}

std::optional<std::array<uint8_t, 16>> ComponentDefinitionId::internal_id() const noexcept {
  if (is_root()) return std::nullopt;
  return internal_id_;
}

}  // namespace quorva::common::components

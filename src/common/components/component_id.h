#pragma once
// The id of one component instance: the root, or a child named by the public document id of its
// metadata record (a table number and 16 internal id bytes).
//
// Ids order `Root` first, then children by table number and then by id bytes (the order of public
// document ids). Their text forms need the public document id encoder, which sits in the value
// layer above this one: see value/document_id.h (`component_id_text`, `component_id_debug`).
#include <array>
#include <compare>
#include <cstdint>
#include <optional>

namespace quorva::common::components {

class ComponentId {
 public:
  static ComponentId root() noexcept { return ComponentId(); }
  // Throws "Condition failed: `value > 0` (0 vs 0)" for table number 0 (as table numbers do).
  static ComponentId child(uint32_t table_number, const std::array<uint8_t, 16>& internal_id);

  bool is_root() const noexcept { return table_number_ == 0; }
  // Nothing for the root.
  std::optional<uint32_t> table_number() const noexcept;
  std::optional<std::array<uint8_t, 16>> internal_id() const noexcept;

  friend auto operator<=>(const ComponentId&, const ComponentId&) = default;

 private:
  ComponentId() = default;
  uint32_t table_number_ = 0;  // 0 only for the root, which therefore sorts first
  std::array<uint8_t, 16> internal_id_{};
};

// The id of one component definition: the root app's, or a child definition named by the public
// document id of its definition record. Same shape, order and text forms as `ComponentId`.
class ComponentDefinitionId {
 public:
  static ComponentDefinitionId root() noexcept { return ComponentDefinitionId(); }
  static ComponentDefinitionId child(uint32_t table_number,
                                     const std::array<uint8_t, 16>& internal_id);

  bool is_root() const noexcept { return table_number_ == 0; }
  std::optional<uint32_t> table_number() const noexcept;
  std::optional<std::array<uint8_t, 16>> internal_id() const noexcept;

  friend auto operator<=>(const ComponentDefinitionId&, const ComponentDefinitionId&) = default;

 private:
  ComponentDefinitionId() = default;
  uint32_t table_number_ = 0;
  std::array<uint8_t, 16> internal_id_{};
};

}  // namespace quorva::common::components

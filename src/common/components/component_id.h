#pragma once
// The id of one component instance: the root, or a child named by the public document id of its
// metadata record (a table number and 16 internal id bytes).
//
// Ids order `Root` first, then children by table number and then by id bytes (the order of public
// document ids). The developer form is "Root" or "Child(<public id text>)".
#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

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

  // Nothing for the root, else the public id text of the child's document id.
  std::optional<std::string> serialize_to_string() const;
  std::string debug_string() const;

  friend auto operator<=>(const ComponentId&, const ComponentId&) = default;
  friend std::ostream& operator<<(std::ostream& os, const ComponentId& id) {
    return os << id.debug_string();
  }

 private:
  ComponentId() = default;
  uint32_t table_number_ = 0;  // 0 only for the root, which therefore sorts first
  std::array<uint8_t, 16> internal_id_{};
};

// The public document id text of (table number, internal id): the shortest LEB128 varint of the
// number, the 16 bytes and a two-byte running-sum check, in the lower-case base32 alphabet
// "0123456789abcdefghjkmnpqrstvwxyz" without padding (31 to 37 characters).
std::string public_document_id_text(uint32_t table_number,
                                    const std::array<uint8_t, 16>& internal_id);

}  // namespace quorva::common::components

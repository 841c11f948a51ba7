#pragma once
// The three identities of a table:
// - `TableName`: the name written in code and queries; passes the identifier rule. A name
//   starting with "_" belongs to a system table. Names compare by their bytes.
// - `TableNumber`: a non-zero unsigned 32-bit number, unique within a namespace, carried by
//   public document ids.
// - `TabletId`: the 16-byte id of the physical table (the same form and text as an internal
//   document id).
// Failures are plain errors (no error metadata) thrown as `errors::Error`.
#include <array>
#include <compare>
#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <string_view>

#include "value/compact_string.h"

namespace quorva::value {

class TableName {
 public:
  // Applies the identifier rule and nothing else; throws the rule's message.
  static TableName from_str(std::string_view text);

  std::string_view as_str() const noexcept { return text_.view(); }
  bool is_system() const noexcept { return !text_.empty() && as_str()[0] == '_'; }
  uint64_t heap_size() const noexcept { return text_.heap_size(); }
  bool is_inline() const noexcept { return text_.is_inline(); }

  std::string to_string() const { return std::string(as_str()); }
  std::string into_string() && { return std::move(text_).into_string(); }
  // Display: the bare name. Developer form: the quoted name.
  std::string display() const { return to_string(); }
  std::string debug_string() const;

  friend bool operator==(const TableName& a, const TableName& b) noexcept {
    return a.as_str() == b.as_str();
  }
  friend std::strong_ordering operator<=>(const TableName& a, const TableName& b) noexcept {
    return a.as_str().compare(b.as_str()) <=> 0;
  }
  friend bool operator==(const TableName& a, std::string_view b) noexcept { return a.as_str() == b; }
  friend std::strong_ordering operator<=>(const TableName& a, std::string_view b) noexcept {
    return a.as_str().compare(b) <=> 0;
  }
  friend std::ostream& operator<<(std::ostream& os, const TableName& n) { return os << n.as_str(); }

 private:
  explicit TableName(CompactString text) : text_(std::move(text)) {}
  CompactString text_;
};

class TableNumber {
 public:
  // Throws "Condition failed: `value > 0` (0 vs 0)" for 0.
  static TableNumber try_from(uint32_t value);

  uint32_t value() const noexcept { return value_; }
  // The next number; throws "Table number overflow" for 4294967295.
  TableNumber increment() const;

  // Display: the decimal digits. Developer form: TableNumber(n).
  std::string display() const { return std::to_string(value_); }
  std::string to_string() const { return display(); }
  std::string debug_string() const { return "TableNumber(" + display() + ")"; }

  friend auto operator<=>(const TableNumber&, const TableNumber&) = default;
  friend std::ostream& operator<<(std::ostream& os, const TableNumber& n) { return os << n.value_; }

 private:
  explicit TableNumber(uint32_t value) : value_(value) {}
  uint32_t value_;
};

struct TabletId {
  std::array<uint8_t, 16> bytes{};

  // The internal id text: the 16 bytes in URL-safe base64 without padding (22 characters).
  std::string to_string() const;
  std::string display() const { return to_string(); }
  // TabletId(InternalId(<text>))
  std::string debug_string() const;

  friend auto operator<=>(const TabletId&, const TabletId&) = default;
  friend std::ostream& operator<<(std::ostream& os, const TabletId& t) {
    return os << t.to_string();
  }
};

// A number-to-name map as one JSON object: a member per table in ascending number order, named
// by the number's digits and holding the name as a string.
std::string table_number_map_to_json(const std::map<TableNumber, TableName>& map);

}  // namespace quorva::value

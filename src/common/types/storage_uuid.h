#pragma once
// The UUID that names one stored file.
#include <array>
#include <compare>
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

#include "value/value.h"

namespace quorva::common::types {

class StorageUuid {
 public:
  using Bytes = std::array<uint8_t, 16>;

  constexpr StorageUuid() = default;
  constexpr explicit StorageUuid(Bytes bytes) : bytes_(bytes) {}

  // A UUID text in the simple (32 hex digits), hyphenated, braced or URN form, either case;
  // the UUID parser's failure is passed on as a plain error.
  static StorageUuid from_str(std::string_view text);
  // Only a String value, else the plain error "Can only convert Value::String to StorageUuid";
  // its text as `from_str`.
  static StorageUuid from_value(const value::QuorvaValue& v);
  // The String value of the hyphenated lower-case text.
  value::QuorvaValue to_value() const;

  const Bytes& bytes() const noexcept { return bytes_; }
  // Hyphenated lower-case hexadecimal (8-4-4-4-12).
  std::string to_string() const;
  std::string display() const { return to_string(); }
  friend std::ostream& operator<<(std::ostream& os, const StorageUuid& u) {
    return os << u.to_string();
  }
  friend constexpr auto operator<=>(const StorageUuid&, const StorageUuid&) = default;
  friend constexpr bool operator==(const StorageUuid&, const StorageUuid&) = default;

 private:
  Bytes bytes_{};
};

}  // namespace quorva::common::types

#pragma once
// Who a user is (`UserIdentifier`: issuer, "|", subject) and which sync session a client holds
// (`SessionId`: a UUID).
#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>

#include "base/json/json.h"

namespace quorva::sync_types {

class UserIdentifier {
 public:
  explicit UserIdentifier(std::string text) : text_(std::move(text)) {}
  // issuer, "|", subject.
  static UserIdentifier construct(std::string_view issuer, std::string_view subject);

  const std::string& as_str() const { return text_; }
  // UserIdentifier("...") with the text quoted and escaped.
  std::string debug_string() const;

  // A JSON string; a non-string throws "invalid type: {}, expected a string".
  json::Value to_json() const { return json::Value(text_); }
  static UserIdentifier from_json(const json::Value& v);

  friend auto operator<=>(const UserIdentifier&, const UserIdentifier&) = default;
  friend bool operator==(const UserIdentifier&, const UserIdentifier&) = default;
  friend std::ostream& operator<<(std::ostream& os, const UserIdentifier& u) {
    return os << u.debug_string();
  }

 private:
  std::string text_;
};

class SessionId {
 public:
  using Bytes = std::array<uint8_t, 16>;

  constexpr SessionId() = default;
  explicit constexpr SessionId(Bytes bytes) : bytes_(bytes) {}
  // A UUID in the simple (32 hex digits), hyphenated, braced ("{...}") or URN ("urn:uuid:...")
  // form, either case. Throws "invalid UUID: {text}" style messages from the UUID parser.
  static SessionId from_str(std::string_view text);

  const Bytes& bytes() const { return bytes_; }
  // Hyphenated lower-case hexadecimal.
  std::string to_string() const;
  // SessionId(<hyphenated form>).
  std::string debug_string() const { return "SessionId(" + to_string() + ")"; }

  friend constexpr auto operator<=>(const SessionId&, const SessionId&) = default;
  friend constexpr bool operator==(const SessionId&, const SessionId&) = default;
  friend std::ostream& operator<<(std::ostream& os, const SessionId& s) {
    return os << s.debug_string();
  }

 private:
  Bytes bytes_{};
};

}  // namespace quorva::sync_types

template <>
struct std::hash<quorva::sync_types::UserIdentifier> {
  size_t operator()(const quorva::sync_types::UserIdentifier& u) const noexcept {
    return std::hash<std::string>()(u.as_str());
  }
};

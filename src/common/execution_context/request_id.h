#pragma once
// The id of one request. Ids made here are 16 lower-case hexadecimal digits, but any text is
// accepted when one is read, so holders assume nothing about its form or length.
#include <compare>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>

#include "sync_types/user_identifier.h"

namespace quorva::runtime {
class Runtime;
}

namespace quorva::common::execution_context {

class RequestId {
 public:
  explicit RequestId(std::string text) : text_(std::move(text)) {}
  // Eight random bytes from the runtime's generator as 16 lower-case hexadecimal digits.
  static RequestId new_id(runtime::Runtime& rt);
  // The first 16 hexadecimal digits of the SHA-256 of "{session id}|{message number}": the same
  // message of the same sync session always gets the same id.
  static RequestId new_for_ws_session(const sync_types::SessionId& session, uint32_t message);
  // Never fails; the text is kept as it is.
  static RequestId from_str(std::string_view text) { return RequestId(std::string(text)); }

  const std::string& as_str() const { return text_; }
  const std::string& to_string() const { return text_; }
  // RequestId("...") with the text quoted.
  std::string debug_string() const;
  // The text's heap capacity (0 when kept inside the string object).
  uint64_t heap_size() const;

  friend auto operator<=>(const RequestId&, const RequestId&) = default;
  friend bool operator==(const RequestId&, const RequestId&) = default;
  friend std::ostream& operator<<(std::ostream& os, const RequestId& id) { return os << id.text_; }

 private:
  std::string text_;
};

}  // namespace quorva::common::execution_context

template <>
struct std::hash<quorva::common::execution_context::RequestId> {
  size_t operator()(const quorva::common::execution_context::RequestId& id) const noexcept {
    return std::hash<std::string>()(id.as_str());
  }
};

#pragma once
// The id of one function run: a version-4 UUID, fresh for every execution context. Text form:
// hyphenated lower-case hexadecimal (8-4-4-4-12).
#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>

#include "value/record.h"

namespace quorva::runtime {
class Runtime;
}

namespace quorva::common::execution_context {

class ExecutionId {
 public:
  using Bytes = std::array<uint8_t, 16>;

  explicit ExecutionId(Bytes bytes) : bytes_(bytes) {}
  // A random version-4 UUID from the runtime's generator.
  static ExecutionId new_id(runtime::Runtime& rt);
  // The simple (32 digits), hyphenated, braced and URN forms, digits in either case; anything
  // else throws the UUID parser's error (no error metadata).
  static ExecutionId from_str(std::string_view text);

  const Bytes& bytes() const { return bytes_; }
  std::string to_string() const;
  // ExecutionId(<hyphenated form>).
  std::string debug_string() const { return "ExecutionId(" + to_string() + ")"; }

  // Sets the field `name` of an object being built to the hyphenated text (a later write of the
  // same name replaces the earlier one); a name that is not a field name fails with its error.
  void serialize_field(value::serde::SerializeMap& object, std::string_view name) const;

  friend auto operator<=>(const ExecutionId&, const ExecutionId&) = default;
  friend bool operator==(const ExecutionId&, const ExecutionId&) = default;
  friend std::ostream& operator<<(std::ostream& os, const ExecutionId& id) {
    return os << id.to_string();
  }

 private:
  Bytes bytes_;
};

}  // namespace quorva::common::execution_context

namespace quorva::value {

// A record field holding an execution id: the hyphenated text as a String; reading parses any
// UUID text form.
template <>
struct Serde<common::execution_context::ExecutionId> {
  static void serialize(const common::execution_context::ExecutionId& v, serde::Serializer& s);
  static common::execution_context::ExecutionId deserialize(serde::Deserializer& d);
};

}  // namespace quorva::value

template <>
struct std::hash<quorva::common::execution_context::ExecutionId> {
  size_t operator()(const quorva::common::execution_context::ExecutionId& id) const noexcept {
    size_t h = 0;
    for (uint8_t b : id.bytes()) h = h * 131 + b;
    return h;
  }
};

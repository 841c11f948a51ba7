#pragma once
// The limits a shape tree obeys. Every shape type takes its configuration as a compile-time
// parameter; `ProdConfig` is the one the server uses.
#include <cstddef>
#include <string_view>

namespace quorva::shape_inference {

struct ProdConfig {
  // An object value with more fields than this is described by a record shape.
  static constexpr size_t MAX_OBJECT_FIELDS = 64;
  // The most members a union keeps before its members are contracted into supertypes.
  static constexpr size_t MAX_UNION_LENGTH = 16;
  // Which strings are tracked as single literals: 1 to 64 bytes, an ASCII letter or "_" first,
  // then letters, digits or "_", and at least one letter or digit (the identifier rule).
  static bool is_valid_string_literal(std::string_view text) noexcept;
};

}  // namespace quorva::shape_inference

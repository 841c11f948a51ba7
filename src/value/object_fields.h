#pragma once
// Typed removal of fields from a field map, as system records are read back from their stored
// objects. Each routine removes the named field (also when it then fails) and returns its
// contents when they have the expected kind; otherwise it throws a plain error
// "expected <kind> for <name>, got Some(<developer form>)" or "..., got None" for a missing field.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "value/value.h"

namespace quorva::value {

// The field's value, removed from the map; none when the map has no such field.
std::optional<QuorvaValue> remove_field(FieldMap& fields, std::string_view name);
// "expected array for {}, got {}"
std::vector<QuorvaValue> remove_vec(FieldMap& fields, std::string_view name);
// "expected int for {}, got {}"
int64_t remove_int64(FieldMap& fields, std::string_view name);
// "expected string for {}, got {}"
std::string remove_string(FieldMap& fields, std::string_view name);
// "expected boolean for {}, got {}"
bool remove_boolean(FieldMap& fields, std::string_view name);
// An array of strings; an element of another kind throws "expected string in array at {}, got {}"
// with the element's developer form.
std::vector<std::string> remove_vec_of_strings(FieldMap& fields, std::string_view name);
// Nothing for a missing field or Null, the text for a String; otherwise
// "expected string for {}, got {}".
std::optional<std::string> remove_nullable_string(FieldMap& fields, std::string_view name);

}  // namespace quorva::value

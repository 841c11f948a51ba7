#pragma once
// The pretty JSON layout of the meta file: the opening brace or bracket of a non-empty object or
// array ends its line; each member stands on its own line two blanks deeper; the closer stands
// at the opening line's indentation; ": " between key and value; "[]" and "{}" when empty.
#include <string>

#include "base/json/json.h"

namespace quorva::lumivar {

std::string to_pretty_json(const json::Value& v);

}  // namespace quorva::lumivar

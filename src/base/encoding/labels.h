#pragma once
// The encoding labels of the Encoding Standard: every label of its table, found the way its
// "get an encoding" step finds one.
#include <optional>
#include <string_view>

namespace quorva::encoding {

// The encoding's name, lower case ("utf-8", "windows-1252", "shift_jis", "replacement"), for a
// label with leading and trailing ASCII whitespace removed, matched without regard to ASCII
// case; none for a label that is not in the table.
std::optional<std::string_view> encoding_for_label(std::string_view label);

}  // namespace quorva::encoding

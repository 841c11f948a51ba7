#pragma once
// The identifier rule and the field-name rule, shared by table names, field names, identifier
// field names and component names.
//
// Each rule has a fast check that scans bytes and allocates nothing; only a name that it refuses
// goes through the slow check, which finds the first violation and words the message. All
// failures are plain errors (no error metadata): callers facing users add their own context.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quorva::common::components {

inline constexpr size_t kMaxIdentifierLen = 64;
inline constexpr size_t kMaxFieldNameLen = 1024;

// Identifier rule: 1 to 64 bytes of ASCII letters, digits and "_", a letter or "_" first, not
// only "_". Returns the violation's message, or nothing for a valid identifier. Checks, in order:
// empty, first character, later characters, length, exclusively underscores.
std::optional<std::string> identifier_violation(std::string_view text);
// Throws the violation as a plain `errors::Error`.
void check_valid_identifier(std::string_view text);

// Field-name rule: the empty text, or at most 1024 bytes of printable ASCII (0x20 to 0x7E) not
// starting with "$". Checks, in order: leading "$", characters, length.
std::optional<std::string> field_name_violation(std::string_view text);
void check_valid_field_name(std::string_view text);
// The field-name rule as a yes/no answer, without any message.
bool is_valid_field_name(std::string_view text);

}  // namespace quorva::common::components

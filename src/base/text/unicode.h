#pragma once
// The Unicode services that tokenizers share: the word-character test and full lower-case mapping
// of one character. Properties and mappings come from ICU.
#include <string>

namespace quorva::text {

// ASCII letters and digits, and non-ASCII characters that have the Alphabetic property or belong
// to a numeric general category (Nd, Nl, No).
bool is_alphanumeric(char32_t c) noexcept;

// The Unicode White_Space property.
bool is_whitespace(char32_t c) noexcept;

// Appends the full lower-case mapping of `c` (one to three characters), mapped on its own:
// no context-dependent or language-specific rules.
void append_lowercase(char32_t c, std::string& out);

// The full lower-case form of a UTF-8 text, character by character as above; ill-formed bytes
// become U+FFFD.
std::string to_lowercase(std::string_view text);

}  // namespace quorva::text

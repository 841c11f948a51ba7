#pragma once
// Escaped text forms written into messages and developer forms.
//
// The quoted-text form: the text between double quotes; a backslash prints as "\\", a double
// quote as "\"", tab, carriage return, line feed and NUL as "\t", "\r", "\n", "\0", every other
// ASCII control character and DEL as "\u{hex}" (lower-case hex, no leading zeros). Non-ASCII
// characters print as they are unless they are not printable (C1 controls, format controls,
// combining marks, private-use and non-characters), which take the same brace form. A byte that
// is not part of valid UTF-8 prints as "\x" and two hex digits.
//
// The character-literal form: one character between single quotes, with tab, carriage return,
// line feed, NUL, the single quote and the backslash as "\t", "\r", "\n", "\0", "\'", "\\", any
// other non-printable character in the brace form, printable ones as they are.
#include <cstddef>
#include <string>
#include <string_view>

#include "base/text/utf8.h"

namespace quorva::common::components {

std::string quote_text(std::string_view text);
void append_quoted_text(std::string& out, std::string_view text);
std::string char_literal(char32_t c);

// Whether a code point prints as itself in the two forms above.
bool is_printable(char32_t c);

// UTF-8 characters one at a time (shared with the rest of the server).
using text::DecodedChar;
using text::decode_utf8;
using text::append_utf8;

}  // namespace quorva::common::components

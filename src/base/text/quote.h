#pragma once
#include <string>
#include <string_view>

namespace quorva::text {

// The text between double quotes with quotes, backslashes and control characters escaped
// ("\n", "\r", "\t", "\0", other control characters and DEL as "\u{7f}"); other bytes, UTF-8
// included, are kept. The form used wherever a message quotes a value the caller gave.
std::string debug_quote(std::string_view s);

}  // namespace quorva::text

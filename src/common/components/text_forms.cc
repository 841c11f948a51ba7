#include "common/components/text_forms.h"

#include <fmt/format.h>

namespace quorva::common::components {

bool is_printable(char32_t c) {
  if (c < 0x20 || c == 0x7F) return false;
  if (c < 0x7F) return true;
  if (c >= 0x80 && c <= 0x9F) return false;  // C1 controls
  if (c == 0xAD) return false;               // soft hyphen (a format control)
  // Combining marks: they attach to the character before them and would hide in a message.
  if ((c >= 0x300 && c <= 0x36F) || (c >= 0x1AB0 && c <= 0x1AFF) || (c >= 0x1DC0 && c <= 0x1DFF) ||
      (c >= 0x20D0 && c <= 0x20FF) || (c >= 0xFE20 && c <= 0xFE2F)) {
    return false;
  }
  // Format controls, line and paragraph separators, bidirectional controls.
  if (c == 0x61C || c == 0x180E || (c >= 0x200B && c <= 0x200F) || (c >= 0x2028 && c <= 0x202E) ||
      (c >= 0x2060 && c <= 0x206F) || c == 0xFEFF || (c >= 0xFFF9 && c <= 0xFFFB) ||
      (c >= 0xE0000 && c <= 0xE007F)) {
    return false;
  }
  if (c >= 0xD800 && c <= 0xDFFF) return false;                    // surrogates
  if ((c >= 0xFDD0 && c <= 0xFDEF) || (c & 0xFFFE) == 0xFFFE) return false;  // non-characters
  if ((c >= 0xE000 && c <= 0xF8FF) || c >= 0xF0000) return false;  // private use and beyond
  return true;
}

namespace {

// Escapes shared by both forms; false when `c` prints as itself.
bool append_common_escape(std::string& out, char32_t c) {
  switch (c) {
    case '\\': out += "\\\\"; return true;
    case '\t': out += "\\t"; return true;
    case '\r': out += "\\r"; return true;
    case '\n': out += "\\n"; return true;
    case '\0': out += "\\0"; return true;
    default: break;
  }
  if (!is_printable(c)) {
    out += fmt::format("\\u{{{:x}}}", static_cast<uint32_t>(c));
    return true;
  }
  return false;
}

}  // namespace

void append_quoted_text(std::string& out, std::string_view text) {
  out += '"';
  size_t i = 0;
  while (i < text.size()) {
    auto b = static_cast<unsigned char>(text[i]);
    // Fast path: printable ASCII other than the two escaped characters.
    if (b >= 0x20 && b < 0x7F && b != '"' && b != '\\') {
      out += static_cast<char>(b);
      ++i;
      continue;
    }
    if (b == '"') {
      out += "\\\"";
      ++i;
      continue;
    }
    DecodedChar d = decode_utf8(text.substr(i));
    if (!d.valid) {
      out += fmt::format("\\x{:02x}", b);
    } else if (!append_common_escape(out, d.code_point)) {
      out.append(text.substr(i, d.length));
    }
    i += d.length;
  }
  out += '"';
}

std::string quote_text(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  append_quoted_text(out, text);
  return out;
}

std::string char_literal(char32_t c) {
  std::string out = "'";
  if (c == '\'') {
    out += "\\'";
  } else if (!append_common_escape(out, c)) {
    append_utf8(out, c);
  }
  out += '\'';
  return out;
}

}  // namespace quorva::common::components

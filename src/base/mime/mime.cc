#include "base/mime/mime.h"

#include "base/text/utf8.h"

namespace quorva::mime {

namespace {

bool is_http_whitespace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

char to_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = to_lower(c);
  return out;
}

bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!is_token_char(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

std::string_view trim_trailing(std::string_view s) {
  while (!s.empty() && is_http_whitespace(s.back())) s.remove_suffix(1);
  return s;
}

// Tab, U+0020 to U+007E and U+0080 to U+00FF (the text is UTF-8).
bool is_quoted_string_text(std::string_view s) {
  while (!s.empty()) {
    auto c = static_cast<unsigned char>(s.front());
    if (c < 0x80) {
      if (c != '\t' && (c < 0x20 || c == 0x7f)) return false;
      s.remove_prefix(1);
      continue;
    }
    auto decoded = text::decode_utf8(s);
    if (!decoded.valid || decoded.code_point > 0xFF) return false;
    s.remove_prefix(decoded.length);
  }
  return true;
}

}  // namespace

bool is_token_char(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~':
      return true;
    default:
      return false;
  }
}

const std::string* MediaType::parameter(std::string_view name) const {
  const std::string key = lower(name);
  for (const auto& [n, v] : parameters) {
    if (n == key) return &v;
  }
  return nullptr;
}

std::optional<MediaType> parse_media_type(std::string_view text) {
  auto parsed = parse_media_type_checked(text);
  if (auto* type = std::get_if<MediaType>(&parsed)) return std::move(*type);
  return std::nullopt;
}

std::string serialize(const MediaType& type) {
  std::string out = type.essence();
  for (const auto& [name, value] : type.parameters) {
    out += ';';
    out += name;
    out += '=';
    if (!value.empty() && is_token(value)) {
      out += value;
      continue;
    }
    out += '"';
    for (char c : value) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  return out;
}

std::variant<MediaType, MediaTypeError> parse_media_type_checked(std::string_view text) {
  while (!text.empty() && is_http_whitespace(text.front())) text.remove_prefix(1);
  text = trim_trailing(text);
  size_t slash = text.find('/');
  if (slash == std::string_view::npos) return MediaTypeError{"media type has no '/'"};
  std::string_view type = text.substr(0, slash);
  size_t pos = slash + 1;
  size_t semi = text.find(';', pos);
  std::string_view subtype = trim_trailing(text.substr(pos, semi - pos));
  if (!is_token(type)) return MediaTypeError{"invalid media type '" + std::string(type) + "'"};
  if (!is_token(subtype)) {
    return MediaTypeError{"invalid media subtype '" + std::string(subtype) + "'"};
  }
  MediaType out{lower(type), lower(subtype), {}};
  pos = semi;
  while (pos < text.size()) {
    ++pos;  // the ";"
    while (pos < text.size() && is_http_whitespace(text[pos])) ++pos;
    size_t name_end = pos;
    while (name_end < text.size() && text[name_end] != ';' && text[name_end] != '=') ++name_end;
    std::string name = lower(text.substr(pos, name_end - pos));
    pos = name_end;
    if (pos >= text.size()) break;
    if (text[pos] == ';') continue;
    ++pos;  // the "="
    if (pos >= text.size()) break;
    std::string value;
    if (text[pos] == '"') {
      ++pos;
      while (pos < text.size()) {
        char c = text[pos++];
        if (c == '"') break;
        if (c == '\\') {
          if (pos >= text.size()) {
            value.push_back('\\');
            break;
          }
          value.push_back(text[pos++]);
        } else {
          value.push_back(c);
        }
      }
      while (pos < text.size() && text[pos] != ';') ++pos;
    } else {
      size_t end = text.find(';', pos);
      if (end == std::string_view::npos) end = text.size();
      value = std::string(trim_trailing(text.substr(pos, end - pos)));
      pos = end;
      if (value.empty()) continue;
    }
    if (is_token(name) && is_quoted_string_text(value) && out.parameter(name) == nullptr) {
      out.parameters.emplace_back(std::move(name), std::move(value));
    }
  }
  return out;
}

std::optional<std::string> normalize_header_name(std::string_view name) {
  if (name.empty() || name.size() > 65535 || !is_token(name)) return std::nullopt;
  return lower(name);
}

}  // namespace quorva::mime

#include "common/components/name_rules.h"

#include <fmt/format.h>

#include "base/error/error.h"
#include "common/components/text_forms.h"

namespace quorva::common::components {

namespace {

bool is_ascii_alpha(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(unsigned char c) { return c >= '0' && c <= '9'; }

bool fast_identifier_ok(std::string_view text) {
  if (text.empty() || text.size() > kMaxIdentifierLen) return false;
  auto first = static_cast<unsigned char>(text[0]);
  if (!is_ascii_alpha(first) && first != '_') return false;
  bool non_underscore = false;
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (is_ascii_alpha(c) || is_ascii_digit(c)) {
      non_underscore = true;
    } else if (c != '_') {
      return false;
    }
  }
  return non_underscore;
}

bool printable_ascii(unsigned char c) { return c >= 0x20 && c <= 0x7E; }

bool fast_field_name_ok(std::string_view text) {
  if (text.empty()) return true;
  if (text.size() > kMaxFieldNameLen || text[0] == '$') return false;
  for (char ch : text) {
    if (!printable_ascii(static_cast<unsigned char>(ch))) return false;
  }
  return true;
}

std::optional<std::string> identifier_violation_slow(std::string_view text) {
  if (text.empty()) return std::string("Identifier cannot be empty");
  DecodedChar first = decode_utf8(text);
  char32_t c0 = first.code_point;
  if (!(c0 < 0x80 && (is_ascii_alpha(static_cast<unsigned char>(c0)) || c0 == '_'))) {
    return fmt::format(
        "Invalid first character {} in {}: Identifiers must start with an alphabetic character or "
        "underscore",
        char_literal(c0), text);
  }
  for (size_t i = first.length; i < text.size();) {
    DecodedChar d = decode_utf8(text.substr(i));
    char32_t c = d.code_point;
    bool ok = c < 0x80 && (is_ascii_alpha(static_cast<unsigned char>(c)) ||
                           is_ascii_digit(static_cast<unsigned char>(c)) || c == '_');
    if (!ok) {
      return fmt::format(
          "Identifier {} has invalid character {}: Identifiers can only contain alphanumeric "
          "characters or underscores",
          text, char_literal(c));
    }
    i += d.length;
  }
  if (text.size() > kMaxIdentifierLen) {
    return fmt::format("Identifier is too long ({} > maximum {})", text.size(), kMaxIdentifierLen);
  }
  if (text.find_first_not_of('_') == std::string_view::npos) {
    return fmt::format("Identifier {} cannot have exclusively underscores", text);
  }
  return std::nullopt;
}

std::optional<std::string> field_name_violation_slow(std::string_view text) {
  if (text.empty()) return std::nullopt;
  if (text[0] == '$') return fmt::format("Field name {} starts with '$', which is reserved.", text);
  for (size_t i = 0; i < text.size();) {
    DecodedChar d = decode_utf8(text.substr(i));
    char32_t c = d.code_point;
    if (c < 0x20 || c >= 0x7F || !d.valid) {
      return fmt::format(
          "Field name {} has invalid character {}: Field names can only contain non-control ASCII "
          "characters",
          text, char_literal(c));
    }
    i += d.length;
  }
  if (text.size() > kMaxFieldNameLen) {
    return fmt::format("Field name is too long ({} > maximum {})", text.size(), kMaxFieldNameLen);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> identifier_violation(std::string_view text) {
  if (fast_identifier_ok(text)) return std::nullopt;
  return identifier_violation_slow(text);
}

void check_valid_identifier(std::string_view text) {
  if (fast_identifier_ok(text)) return;
  if (auto message = identifier_violation_slow(text)) throw errors::Error(std::move(*message));
}

std::optional<std::string> field_name_violation(std::string_view text) {
  if (fast_field_name_ok(text)) return std::nullopt;
  return field_name_violation_slow(text);
}

void check_valid_field_name(std::string_view text) {
  if (fast_field_name_ok(text)) return;
  if (auto message = field_name_violation_slow(text)) throw errors::Error(std::move(*message));
}

bool is_valid_field_name(std::string_view text) { return fast_field_name_ok(text); }

}  // namespace quorva::common::components

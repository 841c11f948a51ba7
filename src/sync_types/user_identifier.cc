#include "sync_types/user_identifier.h"

#include <fmt/format.h>

#include "base/error/error.h"
#include "base/json/record.h"
#include "common/components/text_forms.h"

namespace quorva::sync_types {

UserIdentifier UserIdentifier::construct(std::string_view issuer, std::string_view subject) {
  std::string text;
  text.reserve(issuer.size() + 1 + subject.size());
  text.append(issuer).append("|").append(subject);
  return UserIdentifier(std::move(text));
}

std::string UserIdentifier::debug_string() const {
  return "UserIdentifier(" + common::components::quote_text(text_) + ")";
}

UserIdentifier UserIdentifier::from_json(const json::Value& v) {
  if (!v.is_string()) throw errors::Error(json::invalid_type(json::describe(v), "a string"));
  return UserIdentifier(v.as_string());
}

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

[[noreturn]] void invalid_uuid(std::string_view text, std::string_view why) {
  throw errors::Error(
      fmt::format("invalid UUID {}: {}", common::components::quote_text(text), why));
}

}  // namespace

SessionId SessionId::from_str(std::string_view text) {
  std::string_view body = text;
  if (body.size() >= 9 && (body.substr(0, 9) == "urn:uuid:" || body.substr(0, 9) == "URN:UUID:")) {
    body.remove_prefix(9);
  } else if (!body.empty() && body.front() == '{') {
    if (body.size() < 2 || body.back() != '}') invalid_uuid(text, "unbalanced braces");
    body = body.substr(1, body.size() - 2);
  }
  bool hyphenated = body.size() == 36;
  if (!hyphenated && body.size() != 32) {
    invalid_uuid(text, "expected 32 hexadecimal digits, optionally hyphenated as 8-4-4-4-12");
  }
  Bytes out{};
  size_t digit = 0;
  for (size_t i = 0; i < body.size(); ++i) {
    if (hyphenated && (i == 8 || i == 13 || i == 18 || i == 23)) {
      if (body[i] != '-') invalid_uuid(text, fmt::format("expected '-' at position {}", i + 1));
      continue;
    }
    int d = hex_digit(body[i]);
    if (d < 0) {
      invalid_uuid(text, fmt::format("invalid character {} at position {}",
                                     common::components::quote_text(body.substr(i, 1)), i + 1));
    }
    out[digit / 2] = static_cast<uint8_t>(out[digit / 2] | (d << (digit % 2 == 0 ? 4 : 0)));
    ++digit;
  }
  return SessionId(out);
}

std::string SessionId::to_string() const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[bytes_[i] >> 4]);
    out.push_back(kHex[bytes_[i] & 0xf]);
  }
  return out;
}

}  // namespace quorva::sync_types

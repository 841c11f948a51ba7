#include "authentication/authorization_header.h"

#include <fmt/format.h>

#include <span>
#include <vector>

#include "base/json/json.h"
#include "base/text/ascii.h"
#include "base/text/unicode.h"
#include "base/text/utf8.h"
#include "errors/error_chain.h"
#include "value/base64.h"

namespace quorva::authentication {
namespace {

// Removes leading and trailing characters with the Unicode White_Space property; ill-formed
// bytes are kept.
std::string_view trim_unicode_whitespace(std::string_view text) {
  size_t start = 0;
  size_t end = text.size();
  std::vector<std::pair<size_t, bool>> chars;  // start offset, whitespace
  for (size_t i = 0; i < text.size();) {
    const text::DecodedChar c = text::decode_utf8(text.substr(i));
    chars.emplace_back(i, c.valid && text::is_whitespace(c.code_point));
    i += c.length;
  }
  size_t first = 0;
  while (first < chars.size() && chars[first].second) ++first;
  if (first == chars.size()) return {};
  start = chars[first].first;
  size_t last = chars.size();
  while (last > first && chars[last - 1].second) --last;
  if (last < chars.size()) end = chars[last].first;
  return text.substr(start, end - start);
}

}  // namespace

std::optional<std::string> extract_bearer_token(const std::optional<std::string_view>& header) {
  if (!header) return std::nullopt;
  constexpr std::string_view kPrefix = "bearer ";
  if (header->size() < kPrefix.size() + 1 ||
      !text::eq_ignore_ascii_case(header->substr(0, kPrefix.size()), kPrefix)) {
    throw errors::into_error(errors::ErrorMetadata::unauthenticated(
        "InvalidAuthHeader", "Header must begin with `bearer `"));
  }
  return std::string(trim_unicode_whitespace(header->substr(kPrefix.size())));
}

std::optional<std::string> token_to_authorization_header(
    const sync_types::AuthenticationToken& token) {
  using Token = sync_types::AuthenticationToken;
  if (const auto* user = std::get_if<Token::User>(&token.kind)) {
    return fmt::format("Bearer {}", user->token);
  }
  const auto* admin = std::get_if<Token::Admin>(&token.kind);
  if (admin == nullptr) return std::nullopt;
  if (!admin->acting_as) return fmt::format("Quorva {}", admin->key);
  std::string json;
  try {
    json = json::to_string(admin->acting_as->to_json());
  } catch (const errors::Error& e) {
    throw errors::Error(fmt::format("Failed to serialize acting user attributes {}", e.display()));
  }
  const auto* bytes = reinterpret_cast<const uint8_t*>(json.data());
  return fmt::format("Quorva {}:{}", admin->key,
                     value::base64::encode_standard(std::span<const uint8_t>(bytes, json.size())));
}

}  // namespace quorva::authentication

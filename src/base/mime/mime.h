#pragma once
// Media types ("text/html; charset=utf-8") parsed by the MIME Sniffing Standard's rules, and
// header field names checked against the token rule of HTTP.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace quorva::mime {

struct MediaType {
  std::string type, subtype;  // lower case
  // Names lower case, values as given (a quoted value without its quotes and escapes); the first
  // of two parameters of one name wins.
  std::vector<std::pair<std::string, std::string>> parameters;

  std::string essence() const { return type + "/" + subtype; }
  const std::string* parameter(std::string_view name) const;
};

// None when the text is no media type (no "/", an empty or non-token type or subtype).
std::optional<MediaType> parse_media_type(std::string_view text);

// The same parse with the reason of a failure: "media type has no '/'", "invalid media type
// '{type}'" or "invalid media subtype '{subtype}'".
struct MediaTypeError {
  std::string message;
};
std::variant<MediaType, MediaTypeError> parse_media_type_checked(std::string_view text);

// The standard's serialization: the essence, then ";name=value" per parameter, a value quoted
// (with '"' and '\\' escaped) when it is empty or not a token.
std::string serialize(const MediaType& type);

// Whether `c` may appear in an HTTP token (a letter, a digit or one of "!#$%&'*+-.^_`|~").
bool is_token_char(unsigned char c);

// A header name of 1 to 65,535 token characters, with its letters lower-cased; none otherwise.
std::optional<std::string> normalize_header_name(std::string_view name);

}  // namespace quorva::mime

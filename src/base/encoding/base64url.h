#pragma once
// Base64url (RFC 4648's URL and file name alphabet, "-" and "_"), as JSON Web Tokens and JSON Web
// Keys carry bytes: written without padding; read with or without it.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorva::encoding {

std::string base64url_encode(std::span<const uint8_t> bytes);
std::string base64url_encode(std::string_view bytes);

// The bytes of `text`; none for a character outside the alphabet (the standard alphabet's "+"
// and "/" included), a length that leaves one character over, or padding that is not one or two
// "=" completing the last group of four. Spare bits of the last character are ignored.
std::optional<std::string> base64url_decode(std::string_view text);
std::optional<std::vector<uint8_t>> base64url_decode_bytes(std::string_view text);

}  // namespace quorva::encoding

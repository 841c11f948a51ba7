#pragma once
// Base64 (RFC 4648) in its two alphabets: URL-safe ("-", "_") for internal ids and tablet ids,
// standard ("+", "/") for digests. Encoders write the URL-safe form without padding and the
// standard form with it; decoders accept padding but do not need it, refuse the other alphabet's
// characters and refuse a last character whose spare bits are not zero (so that every byte string
// has exactly one accepted text apart from padding).
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorva::value::base64 {

// 16 bytes give 22 characters.
std::string encode_urlsafe(std::span<const uint8_t> bytes);
// Throws a plain `errors::Error` carrying the decoder's message.
std::vector<uint8_t> decode_urlsafe(std::string_view text);

// With "=" padding: 32 bytes give 44 characters.
std::string encode_standard(std::span<const uint8_t> bytes);
// Throws a plain `errors::Error` carrying the decoder's message.
std::vector<uint8_t> decode_standard(std::string_view text);

}  // namespace quorva::value::base64

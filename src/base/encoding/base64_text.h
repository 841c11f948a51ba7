#pragma once
// The Base64 of the script globals `atob` and `btoa`: texts whose characters are bytes (U+0000 to
// U+00FF), the standard alphabet, whitespace and missing padding forgiven on decoding. Texts are
// UTF-8.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace quorva::encoding {

struct Base64Error {
  std::string message;
};

// ASCII whitespace is removed first; "=" padding at the end may be present or absent; spare bits
// of the last character are ignored. The result is the decoded bytes as a text of U+0000..U+00FF.
// Errors: "Invalid byte {}, offset {}." (the byte's value and its offset after whitespace is
// removed) and "Encoded text cannot have a 6-bit remainder.".
std::variant<std::string, Base64Error> atob(std::string_view text);

// Every character must be U+00FF or below; the result has "=" padding.
std::variant<std::string, Base64Error> btoa(std::string_view text);

// How much of `text` fits `capacity` bytes of UTF-8 without splitting a character: the UTF-16
// code units read and the bytes written.
struct EncodeIntoCount {
  size_t read = 0;
  size_t written = 0;
};
EncodeIntoCount encode_into_count(std::string_view text, uint64_t capacity);

}  // namespace quorva::encoding

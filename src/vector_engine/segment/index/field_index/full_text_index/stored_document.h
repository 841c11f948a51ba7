#pragma once
// The stored form of a point's token set: CBOR of the map {"tokens": [token, ...]}, tokens in
// ascending byte order, definite lengths and shortest headers.
//
// Reading also takes indefinite lengths, "tokens" as a byte-string key, other keys (skipped), and
// the document as an array of exactly one element, the token array.
#include <cstdint>
#include <set>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace quorva::segment {

class StoredDocumentError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

std::vector<uint8_t> serialize_document_tokens(const std::set<std::string>& tokens);
// Throws StoredDocumentError with the decoder's message.
std::set<std::string> deserialize_document(std::span<const uint8_t> bytes);

}  // namespace quorva::segment

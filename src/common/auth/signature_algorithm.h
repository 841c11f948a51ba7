#pragma once
// The signature algorithms a custom JWT provider may use.
//
// JSON form: the string "RS256" or "ES256" (also read: an object whose only member is named by
// the algorithm and holds null). Text form, used by the stored provider rows: that JSON encoding,
// quotes included ("\"RS256\"").
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json/json.h"

namespace quorva::common::auth {

enum class SignatureAlgorithm : uint8_t { RS256, ES256 };

// "RS256" / "ES256".
std::string_view signature_algorithm_name(SignatureAlgorithm a);

// Reads the next value; another string fails with "unknown variant `{}`, expected `RS256` or
// `ES256`", another kind of value with "invalid type: {}, expected enum SignatureAlgorithm".
SignatureAlgorithm read_signature_algorithm(json::Reader& r);
void write_signature_algorithm(json::Writer& w, SignatureAlgorithm a);

// The JSON text: "\"RS256\"".
std::string signature_algorithm_to_string(SignatureAlgorithm a);
// Reads the JSON text (blanks around it allowed). Throws the reader's error under BadRequest
// "InvalidSignatureAlgorithm": "Invalid signature algorithm (only RS256 and ES256 are supported):
// {text}".
SignatureAlgorithm signature_algorithm_from_str(std::string_view text);

}  // namespace quorva::common::auth

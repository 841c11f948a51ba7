#pragma once
// A point's payload: a JSON object whose keys keep their insertion order; stored as one CBOR map.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/json/json.h"
#include "vector_engine/segment/json_path/json_path.h"

namespace quorva::segment {

using Payload = json::Object;

// An object becomes the payload with the same keys in the same order; any other value is the
// ServiceError "cannot convert from {}".
Payload payload_from(const json::Value& value);

// The stored form and its reading (nesting up to 128 levels, nothing may follow the item; a
// decoding failure converts into "Failed to parse data: {}").
std::vector<uint8_t> encode_payload(const Payload& payload);
Payload decode_payload(std::span<const uint8_t> bytes);

// Every value the path reaches (an absent first key gives nothing).
std::vector<const json::Value*> get_value(const Payload& payload, const JsonPathV2& path);

}  // namespace quorva::segment

#include "vector_engine/segment/types/payload.h"

#include "base/cbor/cbor.h"
#include "vector_engine/segment/common/operation_error.h"

namespace quorva::segment {

Payload payload_from(const json::Value& value) {
  if (!value.is_object())
    throw OperationError::service_error("cannot convert from " + json::to_string(value));
  return value.as_object();
}

std::vector<uint8_t> encode_payload(const Payload& payload) { return cbor::encode_object(payload); }

Payload decode_payload(std::span<const uint8_t> bytes) {
  return convert_errors([&] {
    json::Value v = cbor::decode(bytes, 128);
    if (!v.is_object()) throw cbor::DecodeError("the stored payload is not a map");
    return std::move(v.as_object());
  });
}

std::vector<const json::Value*> get_value(const Payload& payload, const JsonPathV2& path) {
  return path.value_get(payload);
}

}  // namespace quorva::segment

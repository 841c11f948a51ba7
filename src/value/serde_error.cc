#include "value/serde_error.h"

#include <utility>

namespace quorva::value {

namespace {

// What a record declared as a plain enum must do instead; the tail all three variant messages
// share.
constexpr std::string_view kVariantAdvice =
    "Declare the enum internally tagged, with the variant name under the tag key \"type\", "
    "to serialize as a regular object.";

constexpr std::string_view kEnumUnsupported =
    "Direct enum unsupported, use internal tagging by key \"type\".";
static_assert(kEnumUnsupported.size() == 60);

}  // namespace

namespace ser {

Error Error::integer_out_of_range(uint64_t value) {
  std::string conversion = "u64 " + std::to_string(value) + " to i64 failed: positive overflow";
  return Error(Kind::IntegerOutOfRange,
               "Integer isn't in range for QuorvaValue::Int64: " + conversion + ".", {conversion});
}

Error Error::invalid_field(std::string_view key, std::string_view rule_message) {
  return Error(Kind::InvalidField,
               "Invalid field " + std::string(key) + " for Quorva object: " + std::string(rule_message));
}

Error Error::custom(std::string message) { return Error(Kind::Custom, std::move(message)); }

Error Error::of(Kind kind) {
  switch (kind) {
    case Kind::Float32Unsupported:
      return Error(kind, "f32s aren't supported, use an f64 instead.");
    case Kind::CharUnsupported:
      return Error(kind, "chars aren't supported, use a string instead.");
    case Kind::TupleStructUnsupported:
      return Error(kind, "Tuple structs aren't supported.");
    case Kind::UnitStructUnsupported:
      return Error(kind, "Unit structs aren't supported.");
    case Kind::NewtypeStructUnsupported:
      return Error(kind, "Newtype structs aren't supported.");
    case Kind::StructVariantUnsupported:
      return Error(kind, "Struct enum variants unsupported. " + std::string(kVariantAdvice));
    case Kind::NewtypeVariantUnsupported:
      return Error(kind, "Newtype enum variants unsupported. " + std::string(kVariantAdvice));
    case Kind::TupleVariantUnsupported:
      return Error(kind, "Tuple enum variants unsupported. " + std::string(kVariantAdvice));
    case Kind::IntegerOutOfRange:
    case Kind::InvalidField:
    case Kind::Custom:
      break;
  }
  return Error(Kind::Custom, "serializer error without its payload");
}

void fail(Error e) { throw errors::Error(std::move(e)); }

}  // namespace ser

namespace de {

Error Error::invalid_type(std::string_view found, std::string_view required) {
  return Error(Kind::InvalidType,
               "Invalid type: received " + std::string(found) + ", expected " + std::string(required));
}

Error Error::integer_out_of_range(int64_t value, std::string_view target) {
  std::string conversion = "i64 " + std::to_string(value) + " to " + std::string(target) +
                           " failed: " + (value < 0 ? "negative overflow" : "positive overflow");
  return Error(Kind::IntegerOutOfRange,
               "QuorvaValueType::Int64 was out of range: " + conversion + ".", {conversion});
}

Error Error::invalid_object_field_type(std::string_view shape) {
  return Error(Kind::InvalidObjectFieldType,
               "Deserializing object field into invalid type " + std::string(shape));
}

Error Error::custom(std::string message) { return Error(Kind::Custom, std::move(message)); }

Error Error::of(Kind kind) {
  switch (kind) {
    case Kind::Float32Unsupported:
      return Error(kind, "f32s aren't supported, use an f64 instead.");
    case Kind::CharUnsupported:
      return Error(kind, "chars aren't supported, use a string instead.");
    case Kind::TupleStructUnsupported:
      return Error(kind, "Tuple structs aren't supported.");
    case Kind::UnitStructUnsupported:
      return Error(kind, "Unit structs aren't supported.");
    case Kind::NewtypeStructUnsupported:
      return Error(kind, "Newtype structs aren't supported.");
    case Kind::IgnoredAnyUnsupported:
      return Error(kind, "Ignored any unsupported.");
    case Kind::EnumUnsupported:
      return Error(kind, std::string(kEnumUnsupported));
    case Kind::InvalidType:
    case Kind::IntegerOutOfRange:
    case Kind::InvalidObjectFieldType:
    case Kind::Custom:
      break;
  }
  return Error(Kind::Custom, "reader error without its payload");
}

void fail(Error e) { throw errors::Error(std::move(e)); }
void fail_custom(std::string message) { fail(Error::custom(std::move(message))); }

}  // namespace de

}  // namespace quorva::value

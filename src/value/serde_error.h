#pragma once
// The errors of writing records into document values (`ser::Error`) and of reading them back
// (`de::Error`).
//
// Both are typed error objects: thrown, they stand as the root layer of an `errors::Error`, which
// displays their message and lets a caller recognise them with `find<de::Error>()`. Neither
// carries `ErrorMetadata`, so unless a caller adds some, a failed read or write classifies as an
// internal error. A failure that wraps another error (a limit error of a value constructor,
// "Items remaining after deserialization", "value is missing", a packed reader's failure) is not
// one of these objects: the inner error itself is thrown, unchanged, metadata included.
//
// The display text is also the debug text. The only variant with a cause of its own is
// `IntegerOutOfRange`, whose cause is the failed integer conversion.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"

namespace quorva::value {

namespace ser {

class Error final : public errors::ErrorObjectBase<Error> {
 public:
  enum class Kind : uint8_t {
    IntegerOutOfRange,
    Float32Unsupported,
    CharUnsupported,
    TupleStructUnsupported,
    UnitStructUnsupported,
    NewtypeStructUnsupported,
    InvalidField,
    StructVariantUnsupported,
    NewtypeVariantUnsupported,
    TupleVariantUnsupported,
    Custom,
  };

  // An unsigned value of 2^63 or more written as an integer.
  static Error integer_out_of_range(uint64_t value);
  // A map key that breaks the field-name rule, with the rule's message.
  static Error invalid_field(std::string_view key, std::string_view rule_message);
  static Error custom(std::string message);
  // Every variant without a payload.
  static Error of(Kind kind);

  Kind kind() const { return kind_; }
  std::string display() const override { return message_; }
  std::vector<std::string> causes() const override { return causes_; }

 private:
  Error(Kind kind, std::string message, std::vector<std::string> causes = {})
      : kind_(kind), message_(std::move(message)), causes_(std::move(causes)) {}
  Kind kind_;
  std::string message_;
  std::vector<std::string> causes_;
};

// Throws `errors::Error` rooted at the given serializer error.
[[noreturn]] void fail(Error e);

}  // namespace ser

namespace de {

class Error final : public errors::ErrorObjectBase<Error> {
 public:
  enum class Kind : uint8_t {
    InvalidType,
    IntegerOutOfRange,
    Float32Unsupported,
    CharUnsupported,
    TupleStructUnsupported,
    UnitStructUnsupported,
    NewtypeStructUnsupported,
    InvalidObjectFieldType,
    IgnoredAnyUnsupported,
    EnumUnsupported,
    Custom,
  };

  // "Invalid type: received {found}, expected {required}": a value of kind `found` (a kind name,
  // value/value.h) given to a typed request for `required`.
  static Error invalid_type(std::string_view found, std::string_view required);
  // An Int64 outside the range of the requested integer type (`target`, e.g. "u32").
  static Error integer_out_of_range(int64_t value, std::string_view target);
  // A field name asked for as a shape other than text, identifier or any.
  static Error invalid_object_field_type(std::string_view shape);
  // The record-level failures ("missing field `a`", ...) and other readers' errors, by text.
  static Error custom(std::string message);
  // Every variant without a payload.
  static Error of(Kind kind);

  Kind kind() const { return kind_; }
  std::string display() const override { return message_; }
  std::vector<std::string> causes() const override { return causes_; }

 private:
  Error(Kind kind, std::string message, std::vector<std::string> causes = {})
      : kind_(kind), message_(std::move(message)), causes_(std::move(causes)) {}
  Kind kind_;
  std::string message_;
  std::vector<std::string> causes_;
};

// Throws `errors::Error` rooted at the given reader error.
[[noreturn]] void fail(Error e);
// Throws a custom reader error with `message`.
[[noreturn]] void fail_custom(std::string message);

}  // namespace de

}  // namespace quorva::value

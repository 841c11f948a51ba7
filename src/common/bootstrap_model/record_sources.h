#pragma once
// The sources a stored metadata record is read from and the sink it is written to, for any
// record `T` of the parsed-document mechanism (common/document/parsed_document.h): `T::Serialized`
// is its stored form and `T::from_serialized` the validating conversion.
//
// Every source reads the same stored form with the same errors: an owned or borrowed document
// value, and a packed value read in place. Nothing is half-built on failure.
#include "common/document/parsed_document.h"
#include "packed_value/packed_value.h"
#include "value/record.h"
#include "value/value.h"

namespace quorva::common::bootstrap_model {

// Reads the stored form out of a value (borrowed: the value is not copied), then converts it.
template <document::SystemRecord T>
T record_from_value(const value::QuorvaValue& v) {
  return T::from_serialized(value::from_value<typename T::Serialized>(v));
}

template <document::SystemRecord T>
T record_from_object(value::QuorvaObject object) {
  return record_from_value<T>(value::QuorvaValue(std::move(object)));
}

// Reads the stored form straight from packed bytes, then converts it.
template <document::SystemRecord T>
T record_from_packed(const packed_value::PackedValue& packed) {
  return packed.parse([](value::serde::Deserializer& d) -> T {
    return T::from_serialized(value::read<typename T::Serialized>(d));
  });
}

// The record's stored form written as an object.
template <typename T>
value::QuorvaObject record_to_object(const T& record) {
  return value::to_object(record.to_serialized());
}

}  // namespace quorva::common::bootstrap_model

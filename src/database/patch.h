#pragma once
// A partial update of a document's top-level fields: each named field is set to a value or
// removed; fields the patch does not name keep their values. There is no nesting: an object value
// replaces the field's old value whole. Values may hold commit-timestamp placeholders.
#include <map>
#include <optional>

#include "base/json/json.h"
#include "common/types/maybe_value.h"
#include "value/field_name.h"
#include "value/pending_value.h"
#include "value/value.h"

namespace quorva::database {

class PatchValue {
 public:
  using Fields = std::map<value::FieldName, std::optional<value::PendingValue>, std::less<>>;

  PatchValue() = default;
  // Sets every field of the object; removes nothing.
  static PatchValue from_object(const value::QuorvaObject& object);
  // Sets each field with a value, removes each undefined one.
  static PatchValue from_map(std::map<value::FieldName, common::types::MaybeValue> fields);
  // A JSON object whose members are uncommitted JSON values, or the removal marker
  // {"$undefined": null}. The first bad member decides the error (a bad value before a bad name);
  // anything but an object fails with "Value must be an Object".
  static PatchValue from_uncommitted_json(const json::Value& json);

  const Fields& fields() const noexcept { return fields_; }

  // The patched value: fields with a value inserted or replaced, fields without one removed (a
  // missing field is fine), then the object limits. "Value must be an Object" for a current
  // value that is not one.
  value::PendingValue apply(value::PendingValue current) &&;

 private:
  Fields fields_;
};

}  // namespace quorva::database

#pragma once
// A document value or `undefined`: what a filter expression evaluates to (a missing field reads
// as undefined), and the value of an index-range bound.
#include <compare>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

#include "base/json/json.h"
#include "value/value.h"

namespace quorva::common::types {

class MaybeValue {
 public:
  // Undefined.
  MaybeValue() noexcept = default;
  MaybeValue(value::QuorvaValue v) noexcept
      : v_(std::move(v)) {}  // NOLINT(google-explicit-constructor)
  explicit MaybeValue(std::optional<value::QuorvaValue> v) noexcept : v_(std::move(v)) {}

  static MaybeValue undefined() noexcept { return {}; }

  bool is_undefined() const noexcept { return !v_.has_value(); }
  // The value; null for undefined.
  const value::QuorvaValue* value() const noexcept { return v_ ? &*v_ : nullptr; }
  const std::optional<value::QuorvaValue>& as_optional() const noexcept { return v_; }
  std::optional<value::QuorvaValue> into_optional() && noexcept { return std::move(v_); }

  // "undefined", or the value's kind name ("Null", "Int64", ..., "Object").
  std::string_view type_name() const noexcept;
  // "undefined", or the value's display form.
  std::string display() const;
  // "undefined", or the value's developer form.
  std::string debug_string() const;

  // The truth of a Boolean. Anything else (undefined included) throws BadRequest "EvalError":
  // "Cannot use value {display} (type {type_name}) as a Boolean".
  bool into_boolean() const;

  // Undefined as {"$undefined": null}; a value in its internal JSON form.
  json::Value to_internal_json() const;
  // Exactly {"$undefined": null} is undefined; anything else goes to the value reader
  // (value/value_json.h), whose errors pass through.
  static MaybeValue from_internal_json(const json::Value& j);

  // Undefined sorts before every value; values by the value order.
  friend std::strong_ordering operator<=>(const MaybeValue& a, const MaybeValue& b) noexcept;
  friend bool operator==(const MaybeValue& a, const MaybeValue& b) noexcept { return a.v_ == b.v_; }
  friend std::ostream& operator<<(std::ostream& os, const MaybeValue& m) {
    return os << m.display();
  }

 private:
  std::optional<value::QuorvaValue> v_;
};

}  // namespace quorva::common::types

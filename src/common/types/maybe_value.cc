#include "common/types/maybe_value.h"

#include <fmt/format.h>

#include "errors/error_chain.h"
#include "errors/error_metadata.h"
#include "value/value_json.h"

namespace quorva::common::types {

namespace {
constexpr std::string_view kUndefinedTag = "$undefined";
}  // namespace

std::string_view MaybeValue::type_name() const noexcept {
  return v_ ? value::kind_name(v_->kind()) : std::string_view("undefined");
}

std::string MaybeValue::display() const { return v_ ? v_->display() : "undefined"; }

std::string MaybeValue::debug_string() const { return v_ ? v_->debug_string() : "undefined"; }

bool MaybeValue::into_boolean() const {
  if (v_) {
    if (std::optional<bool> b = v_->as_boolean()) return *b;
  }
  throw errors::into_error(errors::ErrorMetadata::bad_request(
      "EvalError",
      fmt::format("Cannot use value {} (type {}) as a Boolean", display(), type_name())));
}

json::Value MaybeValue::to_internal_json() const {
  if (v_) return value::to_internal_json(*v_);
  json::Object o;
  o.push_back(std::string(kUndefinedTag), json::Value(nullptr));
  return json::Value(std::move(o));
}

MaybeValue MaybeValue::from_internal_json(const json::Value& j) {
  if (j.is_object()) {
    const json::Object& o = j.as_object();
    if (o.size() == 1 && o[0].key == kUndefinedTag && o[0].value.is_null()) return undefined();
  }
  return MaybeValue(value::from_internal_json(j));
}

std::strong_ordering operator<=>(const MaybeValue& a, const MaybeValue& b) noexcept {
  if (!a.v_ || !b.v_) return a.v_.has_value() <=> b.v_.has_value();
  return value::cmp(*a.v_, *b.v_);
}

}  // namespace quorva::common::types

#include "database/patch.h"

#include <utility>

#include "base/error/error.h"

namespace quorva::database {

namespace {

bool is_removal_marker(const json::Value& v) {
  if (!v.is_object()) return false;
  const auto& object = v.as_object();
  return object.size() == 1 && object[0].key == "$undefined" && object[0].value.is_null();
}

}  // namespace

PatchValue PatchValue::from_object(const value::QuorvaObject& object) {
  PatchValue patch;
  for (const auto& [name, v] : object) patch.fields_.insert_or_assign(name, value::PendingValue(v));
  return patch;
}

PatchValue PatchValue::from_map(std::map<value::FieldName, common::types::MaybeValue> fields) {
  PatchValue patch;
  for (auto& [name, maybe] : fields) {
    std::optional<value::PendingValue> v;
    if (auto q = std::move(maybe).into_optional()) v.emplace(std::move(*q));
    patch.fields_.insert_or_assign(name, std::move(v));
  }
  return patch;
}

PatchValue PatchValue::from_uncommitted_json(const json::Value& json) {
  if (!json.is_object()) throw errors::Error("Value must be an Object");
  PatchValue patch;
  for (const auto& member : json.as_object()) {
    std::optional<value::PendingValue> v;
    if (!is_removal_marker(member.value)) {
      v.emplace(value::PendingValue::from_uncommitted_json(member.value));
    }
    value::FieldName name = value::FieldName::from_str(member.key);
    patch.fields_.insert_or_assign(std::move(name), std::move(v));
  }
  return patch;
}

value::PendingValue PatchValue::apply(value::PendingValue current) && {
  value::PendingFieldMap fields = std::move(current).into_object_fields();
  for (auto& [name, v] : fields_) {
    if (v) {
      fields.insert_or_assign(name, std::move(*v));
    } else {
      auto it = fields.find(name);
      if (it != fields.end()) fields.erase(it);
    }
  }
  return value::PendingValue::object(std::move(fields));
}

}  // namespace quorva::database

#include "application/airbyte_import/airbyte_import.h"

#include <fmt/format.h>

#include <set>

#include "errors/error_metadata.h"
#include "value/identifier.h"
#include "value/value_json.h"

namespace quorva::application::airbyte_import {
namespace {

std::string_view kind_name(const json::Value& v) {
  switch (v.kind()) {
    case json::Kind::kNull: return "null";
    case json::Kind::kBool: return "boolean";
    case json::Kind::kNumber: return "number";
    case json::Kind::kString: return "string";
    case json::Kind::kArray: return "sequence";
    case json::Kind::kObject: return "map";
  }
  return "value";
}

[[noreturn]] void invalid_type(const json::Value& v, std::string_view expected) {
  throw errors::Error(fmt::format("invalid type: {}, expected {}", kind_name(v), expected));
}

// The two members of a record given as an object (missing keys refused) or as a pair.
std::pair<const json::Value*, const json::Value*> two_members(const json::Value& v,
                                                              std::string_view first,
                                                              std::string_view second,
                                                              bool first_required,
                                                              std::string_view type) {
  if (v.is_array()) {
    if (v.as_array().size() != 2) {
      throw errors::Error(fmt::format("invalid length {}, expected {} with 2 elements",
                                      v.as_array().size(), type));
    }
    return {&v.as_array()[0], &v.as_array()[1]};
  }
  if (!v.is_object()) invalid_type(v, type);
  const json::Value* a = v.find(first);
  const json::Value* b = v.find(second);
  if (a == nullptr && first_required) throw errors::Error(fmt::format("missing field `{}`", first));
  if (b == nullptr) throw errors::Error(fmt::format("missing field `{}`", second));
  return {a, b};
}

std::string rewrite_key(const std::string& key) {
  return std::move(value::ValidIdentifier<value::FieldName>::from_str(key)).into_inner().to_string();
}

}  // namespace

AirbyteRecordMessage AirbyteRecordMessage::from_json(const json::Value& v) {
  auto [table, data] = two_members(v, "tableName", "data", true, "struct AirbyteRecordMessage");
  if (!table->is_string()) invalid_type(*table, "a string");
  return {table->as_string(), *data};
}

AirbyteStream AirbyteStream::from_json(const json::Value& v) {
  auto [key, schema] = two_members(v, "primaryKey", "jsonSchema", false, "struct AirbyteStream");
  AirbyteStream s;
  s.json_schema = *schema;
  if (key != nullptr && !key->is_null()) {
    if (!key->is_array()) invalid_type(*key, "a sequence");
    std::vector<std::vector<std::string>> paths;
    for (const json::Value& path : key->as_array()) {
      if (!path.is_array()) invalid_type(path, "a sequence");
      std::vector<std::string> parts;
      for (const json::Value& part : path.as_array()) {
        if (!part.is_string()) invalid_type(part, "a string");
        parts.push_back(part.as_string());
      }
      paths.push_back(std::move(parts));
    }
    s.primary_key = std::move(paths);
  }
  return s;
}

PrimaryKey PrimaryKey::try_from(const std::vector<std::vector<std::string>>& paths) {
  std::vector<value::FieldPath> fields;
  for (const auto& path : paths) {
    std::vector<value::IdentifierFieldName> parts;
    for (const std::string& p : path) parts.push_back(value::IdentifierFieldName::from_str(p));
    fields.push_back(value::FieldPath::make(std::move(parts)));
  }
  return PrimaryKey(common::types::IndexedFields::try_from(std::move(fields)));
}

ValidatedAirbyteStream ValidatedAirbyteStream::try_from(const AirbyteStream& stream) {
  if (!stream.primary_key) return {};
  if (stream.primary_key->empty()) {
    throw errors::Error(
        errors::ErrorMetadata::bad_request("EmptyPrimaryKey", "Primary keys cannot be empty"));
  }
  return {PrimaryKey::try_from(*stream.primary_key)};
}

json::Value valid_json(const json::Value& v) {
  if (v.is_array()) {
    json::Array out;
    out.reserve(v.as_array().size());
    for (const json::Value& e : v.as_array()) out.push_back(valid_json(e));
    return json::Value(std::move(out));
  }
  if (!v.is_object()) return v;
  std::set<std::string> received;
  for (const json::Member& m : v.as_object()) received.insert(m.key);
  json::Object out;
  for (const json::Member& m : v.as_object()) {
    std::string key = rewrite_key(m.key);
    if (key != m.key) {
      for (int prefixes = 0; received.contains(key); ++prefixes) {
        if (prefixes == 2) {
          throw errors::Error(fmt::format(
              "Too many duplicate field names found for modified field {}", value::prefix_field(key)));
        }
        key = value::prefix_field(key);
      }
    }
    out.set(std::move(key), valid_json(m.value));
  }
  return json::Value(std::move(out));
}

AirbyteRecord AirbyteRecord::try_from(const AirbyteRecordMessage& message) {
  value::TableName table =
      std::move(value::ValidIdentifier<value::TableName>::from_str(message.table_name)).into_inner();
  value::QuorvaObject object = value::object_from_internal_json(valid_json(message.data));
  const value::QuorvaValue* deleted_at = object.get(kCdcDeletedAtField);
  const bool deleted = deleted_at != nullptr && !deleted_at->is_null();
  value::FieldMap kept;
  for (const value::Field& f : object.fields()) {
    if (!f.first.as_str().starts_with(kCdcPrefix)) kept.emplace(f.first, f.second);
  }
  return {std::move(table), value::QuorvaObject::try_from(std::move(kept)), deleted};
}

}  // namespace quorva::application::airbyte_import

#include "application/airbyte_import/airbyte_import.h"

#include <fmt/format.h>

#include <set>

#include "base/text/quote.h"
#include "errors/error_metadata.h"
#include "value/identifier.h"
#include "value/value_json.h"

namespace quorva::application::airbyte_import {
namespace {

std::string rewrite_key(const std::string& key) {
  return std::move(value::ValidIdentifier<value::FieldName>::from_str(key)).into_inner().to_string();
}

}  // namespace

PrimaryKey PrimaryKey::try_from(const std::vector<std::vector<std::string>>& paths) {
  std::vector<value::FieldPath> fields;
  for (const auto& path : paths) {
    std::vector<value::IdentifierFieldName> parts;
    for (const std::string& p : path) parts.push_back(value::IdentifierFieldName::from_str(p));
    fields.push_back(value::FieldPath::make(std::move(parts)));
  }
  return PrimaryKey(common::types::IndexedFields::try_from(std::move(fields)));
}

PrimaryKey PrimaryKey::from_request(const std::vector<std::vector<std::string>>& paths) {
  try {
    return try_from(paths);
  } catch (errors::Error& e) {
    std::string listed = "[";
    for (size_t i = 0; i < paths.size(); ++i) {
      listed += i == 0 ? "[" : ", [";
      for (size_t j = 0; j < paths[i].size(); ++j) {
        if (j > 0) listed += ", ";
        listed += text::debug_quote(paths[i][j]);
      }
      listed += "]";
    }
    listed += "]";
    throw std::move(e).context(errors::ErrorMetadata::bad_request(
        "InvalidPrimaryKey",
        fmt::format("Invalid primary key: Identifiers must start with a letter and can only "
                    "contain letters, digits, and underscores. {}.",
                    listed)));
  }
}

ValidatedAirbyteStream ValidatedAirbyteStream::try_from(const AirbyteStream& stream) {
  if (!stream.primary_key) return {};
  if (stream.primary_key->empty()) {
    throw errors::Error(
        errors::ErrorMetadata::bad_request("EmptyPrimaryKey", "Primary keys cannot be empty"));
  }
  return {PrimaryKey::from_request(*stream.primary_key)};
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

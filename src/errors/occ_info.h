#pragma once
// The details of an optimistic-concurrency conflict handed to callers and to log streams.
#include <cstdint>
#include <optional>
#include <string>

#include "base/json/json.h"

namespace quorva::errors {

struct OccInfo {
  std::optional<std::string> table_name;
  std::optional<std::string> document_id;
  std::optional<std::string> write_source;
  std::optional<std::string> component_path;
  // Not carried by the error code: absent when taken from an error; a caller that retried fills it.
  std::optional<uint64_t> retry_count;

  friend bool operator==(const OccInfo&, const OccInfo&) = default;

  // The JSON form: exactly the keys "table_name", "document_id", "write_source",
  // "component_path" and "retry_count", in this order, an absent field as null.
  void write_json(json::Writer& w) const;
  std::string to_json_string() const;
  json::Value to_json_value() const;
};

}  // namespace quorva::errors

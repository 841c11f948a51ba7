#pragma once
// Records and stream descriptions of the streaming import, as outside connectors send them, read
// and checked into what the import writes: table names and object keys that are not valid names
// rewritten ("source_" and a slug), the change-data-capture fields removed and their deletion
// mark kept as a flag, and a stream's primary key checked as index fields.
#include <optional>
#include <string>
#include <vector>

#include "base/json/json.h"
#include "common/types/indexed_fields.h"
#include "value/table_name.h"
#include "value/value.h"

namespace quorva::application::airbyte_import {

inline constexpr std::string_view kCdcDeletedAtField = "source_ab_cdc_deleted_at";
inline constexpr std::string_view kCdcPrefix = "source_ab_cdc";

// One record as the connector sends it: {"tableName": string, "data": any} (the request body's
// reader checks that form).
struct AirbyteRecordMessage {
  std::string table_name;
  json::Value data;
};

// One stream: {"primaryKey": [[string]] | null (optional), "jsonSchema": any}.
struct AirbyteStream {
  std::optional<std::vector<std::vector<std::string>>> primary_key;
  json::Value json_schema;
};

// A stream's primary key: at most 16 paths, no `_id`, no repeats.
class PrimaryKey {
 public:
  // Each string an identifier field name, each inner list one path (an empty one refused).
  static PrimaryKey try_from(const std::vector<std::vector<std::string>>& paths);
  // `try_from` for a key a connector sent: any refusal is BadRequest "InvalidPrimaryKey"
  // ("Invalid primary key: <the identifier rule> [["a"], ["b", "c"]].", the paths in list
  // notation), the refusal kept underneath as its cause.
  static PrimaryKey from_request(const std::vector<std::vector<std::string>>& paths);
  const common::types::IndexedFields& fields() const { return fields_; }

 private:
  explicit PrimaryKey(common::types::IndexedFields f) : fields_(std::move(f)) {}
  common::types::IndexedFields fields_;
};

struct ValidatedAirbyteStream {
  std::optional<PrimaryKey> primary_key;
  // An empty key list: BadRequest "EmptyPrimaryKey"; another bad key: "InvalidPrimaryKey".
  static ValidatedAirbyteStream try_from(const AirbyteStream& stream);
};

// Every object key that is not a valid field name (or starts with "_") rewritten; a rewritten key
// that equals another key of the same object gets up to two more "source_" prefixes.
json::Value valid_json(const json::Value& v);

struct AirbyteRecord {
  value::TableName table_name;
  value::QuorvaObject object;
  bool deleted = false;

  static AirbyteRecord try_from(const AirbyteRecordMessage& message);
  value::QuorvaObject into_object() && { return std::move(object); }
};

}  // namespace quorva::application::airbyte_import

#pragma once
// The record of one table in the tables system table `_tables`: its name, number, state and
// namespace, in the typed form the server works with and the stored form held as an object.
//
// Stored object (keys in the object's order; other keys, `_id` and `_creationTime` among them,
// are skipped unexamined):
//   "name"       string, required: the table name;
//   "number"     int64, required: 1 to 4294967295 (a Float64 is refused, even when whole);
//   "state"      string, required: "active", "hidden" or "deleting";
//   "namespace"  absent or null for the global namespace, else {"kind": "byComponent",
//                "id": <component's public document id text>} (or the array
//                ["byComponent", <id>]); never written as null.
// Reading: kinds are checked field by field as met ("Invalid type: received {}, expected {}"),
// then the first missing of name, number, state ("missing field `{}`"). Converting, stopping at
// the first failure: the name rule, the number's range ("out of range integral type conversion
// attempted") and non-zero rule, the state ("invalid table state {}"), the component id's
// decoding. None of the errors carries error metadata.
#include <optional>
#include <string>
#include <string_view>

#include "packed_value/packed_value.h"
#include "value/record.h"
#include "value/table_mapping.h"
#include "value/table_name.h"
#include "value/value.h"

namespace quorva::common::bootstrap_model {

enum class TableState { Active, Hidden, Deleting };

// "Active", "Hidden", "Deleting".
std::string_view debug_name(TableState state);

// The stored namespace: its one variant, `ByComponent`.
struct SerializedTableNamespace {
  std::string id;
  friend bool operator==(const SerializedTableNamespace&,
                         const SerializedTableNamespace&) = default;
};

struct SerializedTableMetadata {
  std::string name;
  int64_t number = 0;
  std::string state;
  std::optional<SerializedTableNamespace> table_namespace;

  static constexpr std::string_view kRecordName = "SerializedTableMetadata";
  static constexpr auto record_fields() {
    return std::tuple(
        value::field("name", &SerializedTableMetadata::name),
        value::field("number", &SerializedTableMetadata::number),
        value::field("state", &SerializedTableMetadata::state),
        value::field("namespace", &SerializedTableMetadata::table_namespace).omit_if_none());
  }
  friend bool operator==(const SerializedTableMetadata&, const SerializedTableMetadata&) = default;
};

struct TableMetadata {
  value::TableName name;
  value::TableNumber number;
  TableState state;
  value::TableNamespace table_namespace;

  using Serialized = SerializedTableMetadata;
  // Validates (see the header comment); the first failure is thrown.
  static TableMetadata from_serialized(SerializedTableMetadata s);
  // Never fails.
  SerializedTableMetadata to_serialized() const;

  // The stored object; fails only where a value limit is broken.
  value::QuorvaObject to_object() const;
  // Reads and converts a stored object (owned, borrowed or packed).
  static TableMetadata try_from_object(value::QuorvaObject object);
  static TableMetadata from_value(const value::QuorvaValue& v);
  static TableMetadata from_packed(const packed_value::PackedValue& packed);

  // TableMetadata { name: "t", number: TableNumber(5), state: Active, namespace: Global }
  std::string debug_string() const;
  friend bool operator==(const TableMetadata&, const TableMetadata&) = default;
};

}  // namespace quorva::common::bootstrap_model

namespace quorva::value {

// The tagged namespace form. Its tag is read from the value itself (a tag that is not a string:
// "Invalid type: received {}, expected String"); the variant's fields from the buffered copy
// ("id" must be text: "invalid type: {}, expected a string"). The array form takes exactly one
// element after the tag.
template <>
struct Serde<common::bootstrap_model::SerializedTableNamespace> {
  static void serialize(const common::bootstrap_model::SerializedTableNamespace& v,
                        serde::Serializer& s);
  static common::bootstrap_model::SerializedTableNamespace deserialize(serde::Deserializer& d);
};

}  // namespace quorva::value

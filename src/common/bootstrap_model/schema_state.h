#pragma once
// The life state of a schema row in `_schemas`: Pending -> Validated -> Active, or Failed, or
// Overwritten once a later schema took its place.
//
// Stored form (the row's "state" field, also the key of the `by_state` index, so it is always
// written exactly like this): {"state": "pending"|"validated"|"active"|"overwritten"}, or
// {"error": <text>, "state": "failed", "table_name": <text or null>}.
// Reading also takes the tag among other fields in any position (ignored for the four states
// without payload; for "failed", "error" is required and "table_name" may be missing or null)
// and the array form [tag, payload...]. Errors are the record reader's: "missing field `state`",
// "duplicate field `{}`", "unknown variant `{}`, expected one of `pending`, ...", "invalid type:
// {}, expected a string", "invalid length {}, expected struct variant
// SerializedSchemaState::Failed with 2 elements" / "... expected {n} elements in sequence", and
// "invalid type: {}, expected internally tagged enum SerializedSchemaState" for a value that is
// neither object nor array.
#include <compare>
#include <optional>
#include <string>
#include <variant>

#include "base/json/json.h"
#include "value/record.h"
#include "value/serde.h"
#include "value/value.h"

namespace quorva::common::bootstrap_model {

struct SchemaState {
  struct Pending {
    friend auto operator<=>(const Pending&, const Pending&) = default;
  };
  struct Validated {
    friend auto operator<=>(const Validated&, const Validated&) = default;
  };
  struct Active {
    friend auto operator<=>(const Active&, const Active&) = default;
  };
  struct Failed {
    std::string error;
    std::optional<std::string> table_name;
    friend auto operator<=>(const Failed&, const Failed&) = default;
  };
  struct Overwritten {
    friend auto operator<=>(const Overwritten&, const Overwritten&) = default;
  };
  // Variant order is the states' order; two Failed compare by error, then table (none first).
  std::variant<Pending, Validated, Active, Failed, Overwritten> v;

  static SchemaState pending() { return {Pending{}}; }
  static SchemaState validated() { return {Validated{}}; }
  static SchemaState active() { return {Active{}}; }
  static SchemaState failed(std::string error, std::optional<std::string> table_name) {
    return {Failed{std::move(error), std::move(table_name)}};
  }
  static SchemaState overwritten() { return {Overwritten{}}; }

  // "pending", "validated", "active", "failed", "overwritten".
  std::string_view tag() const noexcept;

  // The stored form as an object value; fails only on the string size limit.
  value::QuorvaValue to_value() const;
  // Reads the stored form (see above).
  static SchemaState from_value(const value::QuorvaValue& v);

  // The API form: {"state":"failed","error":"e","tableName":null} / {"state":"active"}.
  void write_api_json(json::Writer& w) const;
  std::string api_json() const;

  // Pending / Failed { error: "e", table_name: Some("t") } / Failed { error: "e", table_name: None
  // }
  std::string debug_string() const;

  friend auto operator<=>(const SchemaState&, const SchemaState&) = default;
  friend bool operator==(const SchemaState&, const SchemaState&) = default;
};

}  // namespace quorva::common::bootstrap_model

namespace quorva::value {

template <>
struct Serde<common::bootstrap_model::SchemaState> {
  static void serialize(const common::bootstrap_model::SchemaState& v, serde::Serializer& s);
  static common::bootstrap_model::SchemaState deserialize(serde::Deserializer& d);
};

}  // namespace quorva::value

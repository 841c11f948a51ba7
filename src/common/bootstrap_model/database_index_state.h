#pragma once
// The state of a database index's entries: being built (`Backfilling`, with its progress
// record), built (`Backfilled`, with its staged flag) or in use (`Enabled`), and its stored form,
// the "onDiskState" of a database index config.
//
// Stored object, tagged by "type" (tags in the reader's order):
//   "Backfilling"  "backfillState": the stored progress record (required);
//   "Backfilled2"  "staged": boolean, or null / missing for no value (read as false);
//   "Enabled"      nothing;
//   "Disabled"     nothing; never written, read as `Backfilling` with the zero progress record,
//                  so such an index is built again.
// Other keys are ignored. The array [tag, fields...] is read too: one element after
// "Backfilling" or "Backfilled2", none after "Enabled" or "Disabled". A tag may be a string or
// bytes spelling it. Reading failures (the buffered path's wording; E is
// "SerializedDatabaseIndexState"):
//   not an object or array: "invalid type: {found}, expected internally tagged enum E";
//   no tag, or an empty array: "missing field `type`";
//   a text that is no tag: "unknown variant `{text}`, expected one of `Backfilling`,
//     `Backfilled2`, `Enabled`, `Disabled`";
//   a tag of another kind: "invalid type: {found}, expected variant identifier";
//   no "backfillState": "missing field `backfillState`";
//   "staged" neither boolean nor null: "invalid type: {found}, expected a boolean";
//   an array without its field: "invalid length 0, expected struct variant E::{tag} with 1
//     element";
//   an array with extra elements: "invalid length {n}, expected {k} element(s) in sequence".
#include <optional>
#include <string>
#include <variant>

#include "common/bootstrap_model/database_index_backfill_state.h"
#include "value/record.h"
#include "value/serde.h"

namespace quorva::common::bootstrap_model {

struct DatabaseIndexState;

struct SerializedDatabaseIndexState {
  struct Backfilling {
    SerializedDatabaseIndexBackfillState backfill_state;
    friend bool operator==(const Backfilling&, const Backfilling&) = default;
  };
  struct Backfilled2 {
    std::optional<bool> staged;
    friend bool operator==(const Backfilled2&, const Backfilled2&) = default;
  };
  struct Enabled {
    friend bool operator==(const Enabled&, const Enabled&) = default;
  };
  struct Disabled {
    friend bool operator==(const Disabled&, const Disabled&) = default;
  };
  std::variant<Backfilling, Backfilled2, Enabled, Disabled> v;

  // Never fails and never gives "Disabled".
  static SerializedDatabaseIndexState from(const DatabaseIndexState& s);
  friend bool operator==(const SerializedDatabaseIndexState&,
                         const SerializedDatabaseIndexState&) = default;
};

struct DatabaseIndexState {
  struct Backfilling {
    DatabaseIndexBackfillState backfill_state;
    friend bool operator==(const Backfilling&, const Backfilling&) = default;
  };
  struct Backfilled {
    bool staged = false;
    friend bool operator==(const Backfilled&, const Backfilled&) = default;
  };
  struct Enabled {
    friend bool operator==(const Enabled&, const Enabled&) = default;
  };
  std::variant<Backfilling, Backfilled, Enabled> v;

  static DatabaseIndexState backfilling(DatabaseIndexBackfillState s) { return {Backfilling{s}}; }
  static DatabaseIndexState backfilled(bool staged) { return {Backfilled{staged}}; }
  static DatabaseIndexState enabled() { return {Enabled{}}; }

  // Fails only where the progress record's conversion fails (a negative lower bound).
  static DatabaseIndexState try_from(SerializedDatabaseIndexState s);

  // The progress record's flag while backfilling, the state's own once backfilled, false enabled.
  bool is_staged() const noexcept;

  // Backfilling(DatabaseIndexBackfillState { … }) / Backfilled { staged: true } / Enabled
  std::string debug_string() const;
  friend bool operator==(const DatabaseIndexState&, const DatabaseIndexState&) = default;
};

}  // namespace quorva::common::bootstrap_model

namespace quorva::value {

template <>
struct Serde<common::bootstrap_model::SerializedDatabaseIndexState> {
  static void serialize(const common::bootstrap_model::SerializedDatabaseIndexState& v,
                        serde::Serializer& s);
  static common::bootstrap_model::SerializedDatabaseIndexState deserialize(serde::Deserializer& d);
};

}  // namespace quorva::value

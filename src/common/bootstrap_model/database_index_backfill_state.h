#pragma once
// The progress record of a database index being built: carried by the `Backfilling` state
// (database_index_state.h) and stored under its "backfillState" key.
//
// Stored object: "indexCreatedLowerBound" (int64 or null), "retentionStarted" (boolean or null),
// "staged" (boolean or null). The writer writes all three keys; a reader takes a missing key as
// null, skips other keys, and also takes an array of exactly the three values in that order.
// Reading failures (the buffered path's wording; R is
// "struct SerializedDatabaseIndexBackfillState"):
//   not an object or array: "invalid type: {found}, expected R";
//   a lower bound neither integer nor null: "invalid type: {found}, expected i64";
//   a flag neither boolean nor null: "invalid type: {found}, expected a boolean";
//   an array shorter than 3: "invalid length {n}, expected R with 3 elements";
//   an array longer than 3: "invalid length {n}, expected 3 elements in sequence".
// Converting: null values give timestamp 0 / false / false (an empty object is the zero state);
// a negative lower bound fails with "out of range integral type conversion attempted".
#include <cstdint>
#include <optional>
#include <string>

#include "sync_types/timestamp.h"
#include "value/record.h"
#include "value/serde.h"

namespace quorva::common::bootstrap_model {

struct DatabaseIndexBackfillState;

struct SerializedDatabaseIndexBackfillState {
  std::optional<int64_t> index_created_lower_bound;
  std::optional<bool> retention_started;
  std::optional<bool> staged;

  // Never fails; fills all three values.
  static SerializedDatabaseIndexBackfillState from(const DatabaseIndexBackfillState& s);
  friend bool operator==(const SerializedDatabaseIndexBackfillState&,
                         const SerializedDatabaseIndexBackfillState&) = default;
};

struct DatabaseIndexBackfillState {
  sync_types::Timestamp index_created_lower_bound = sync_types::Timestamp::min();
  bool retention_started = false;
  bool staged = false;

  // Lower bound timestamp 0, retention not started, not staged.
  static DatabaseIndexBackfillState zero() { return {}; }
  static DatabaseIndexBackfillState try_from(SerializedDatabaseIndexBackfillState s);

  // DatabaseIndexBackfillState { index_created_lower_bound: Timestamp(0),
  // retention_started: false, staged: false }
  std::string debug_string() const;
  friend bool operator==(const DatabaseIndexBackfillState&,
                         const DatabaseIndexBackfillState&) = default;
};

}  // namespace quorva::common::bootstrap_model

namespace quorva::value {

template <>
struct Serde<common::bootstrap_model::SerializedDatabaseIndexBackfillState> {
  static void serialize(const common::bootstrap_model::SerializedDatabaseIndexBackfillState& v,
                        serde::Serializer& s);
  static common::bootstrap_model::SerializedDatabaseIndexBackfillState deserialize(
      serde::Deserializer& d);
};

}  // namespace quorva::value

#pragma once
// `_backend_state` as migration 125 found it: an older form {"state": "running" | "paused"} and a
// newer one {"system": "none", "user": "none" | "paused"}. Kept as it stood then; the live model
// of the table has its own records.
//
// Reading tries the older form first (an object whose "state" is a String), then the newer one
// (an object whose "system" and "user" are Strings); other keys are ignored, so a row with all
// three reads as the older form. Neither fits: "data did not match any variant of untagged enum
// SerializedBackendState". A text outside the forms' words: "Matching variant not found".
// Writing emits exactly the keys of the record's form.
#include <string>
#include <variant>
#include <vector>

#include "database/system_query/system_table.h"
#include "value/table_name.h"
#include "value/value.h"

namespace quorva::migrations_model::migr_125::backend_state {

struct SerializedBackendState {
  struct Old {
    std::string state;
  };
  struct New {
    std::string system;
    std::string user;
  };
  std::variant<Old, New> v;

  static SerializedBackendState from_value(const value::QuorvaValue& value);
  value::QuorvaObject to_object() const;
};

enum class OldState { Running, Paused };
enum class SystemStopState { None };
enum class UserStopState { None, Paused };

struct PersistedBackendState {
  struct Old {
    OldState state;
    friend bool operator==(const Old&, const Old&) = default;
  };
  struct New {
    SystemStopState system;
    UserStopState user;
    friend bool operator==(const New&, const New&) = default;
  };
  std::variant<Old, New> v;

  using Serialized = SerializedBackendState;
  static PersistedBackendState from_serialized(SerializedBackendState s);
  // The whole stored object (the untagged reader needs to look at every key).
  static PersistedBackendState from_object(value::QuorvaObject object);
  SerializedBackendState to_serialized() const;
  value::QuorvaObject to_object() const { return to_serialized().to_object(); }
  friend bool operator==(const PersistedBackendState& a, const PersistedBackendState& b) {
    return a.v == b.v;
  }
};

struct BackendStateTable {
  using Metadata = PersistedBackendState;
  static value::TableName table_name();
  static std::vector<database::SystemIndex<BackendStateTable>> indexes() { return {}; }
};

}  // namespace quorva::migrations_model::migr_125::backend_state

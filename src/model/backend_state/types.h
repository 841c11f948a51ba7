#pragma once
// The record of `_backend_state`: whether the deployment runs or is paused by its user.
//
// Stored form: {"user": "none" | "paused"} (plus the document's system fields, which the reader
// skips like any other undeclared key). The text is matched exactly; any other text fails with
// "Matching variant not found". An older layout ({"state": "running" | "paused"}) is not read
// here: it fails with "missing field `user`" until the data migration has rewritten it.
#include <string>
#include <string_view>
#include <tuple>

#include "common/types/deployment.h"
#include "value/record.h"
#include "value/value.h"

namespace quorva::model::backend_state {

using common::types::UserStopState;

struct SerializedBackendState {
  std::string user;
  static constexpr std::string_view kRecordName = "SerializedBackendState";
  static constexpr auto record_fields() {
    return std::tuple(value::field("user", &SerializedBackendState::user));
  }
};

struct PersistedBackendState {
  // The default record: running.
  UserStopState user = UserStopState::None;

  using Serialized = SerializedBackendState;
  // Fails with "Matching variant not found" for a text other than "none" or "paused".
  static PersistedBackendState from_serialized(Serialized s);
  Serialized to_serialized() const;
  // {"user": "none"} or {"user": "paused"}.
  value::QuorvaObject to_object() const;

  bool is_running() const noexcept { return user == UserStopState::None; }
  bool is_paused() const noexcept { return user == UserStopState::Paused; }

  friend bool operator==(const PersistedBackendState&, const PersistedBackendState&) = default;
};

}  // namespace quorva::model::backend_state

namespace quorva::model::backend_state {

// The deployment's stop state caused by its usage limits: "none" or "disabled".
enum class UsageLimitStopState : uint8_t { None, Disabled };
std::string_view to_string(UsageLimitStopState s) noexcept;
// Exact texts only; anything else fails with "Matching variant not found".
UsageLimitStopState usage_limit_stop_state_from_str(std::string_view text);

}  // namespace quorva::model::backend_state

#pragma once
// The record of `_backend_state`: whether the deployment runs, is paused by its user, or is
// disabled by its usage limits.
//
// Stored form: {"system": "none", "usage_limit": "none" | "disabled", "user": "none" | "paused"}
// (plus the document's system fields, which the reader skips like any other undeclared key). A row
// written before the first two fields existed reads them as "none". Texts are matched exactly;
// any other text fails with "Matching variant not found". An older layout ({"state": "running" | "paused"}) is not read
// here: it fails with "missing field `user`" until the data migration has rewritten it.
#include <string>
#include <string_view>
#include <tuple>

#include "common/types/deployment.h"
#include "value/record.h"
#include "value/value.h"

namespace quorva::model::backend_state {

using common::types::UserStopState;

// The system never stops a deployment by itself here: "none" is its one state.
enum class SystemStopState : uint8_t { None };
std::string_view to_string(SystemStopState s) noexcept;

// The deployment's stop state caused by its usage limits: "none" or "disabled".
enum class UsageLimitStopState : uint8_t { None, Disabled };
std::string_view to_string(UsageLimitStopState s) noexcept;
// Exact texts only; anything else fails with "Matching variant not found".
UsageLimitStopState usage_limit_stop_state_from_str(std::string_view text);

struct SerializedBackendState {
  std::string system = "none";
  std::string usage_limit = "none";
  std::string user;
  static constexpr std::string_view kRecordName = "SerializedBackendState";
  static constexpr auto record_fields() {
    using S = SerializedBackendState;
    return std::tuple(value::field("system", &S::system).or_default(),
                      value::field("usage_limit", &S::usage_limit).or_default(),
                      value::field("user", &S::user));
  }
};

struct PersistedBackendState {
  // The default record: running. (`user` first: the pause is what most writers set.)
  UserStopState user = UserStopState::None;
  SystemStopState system = SystemStopState::None;
  UsageLimitStopState usage_limit = UsageLimitStopState::None;

  using Serialized = SerializedBackendState;
  // Fails with "Matching variant not found" for a text other than "none" or "paused".
  static PersistedBackendState from_serialized(Serialized s);
  Serialized to_serialized() const;
  // {"system": ..., "usage_limit": ..., "user": ...}.
  value::QuorvaObject to_object() const;

  // Neither paused nor disabled by a usage limit.
  bool is_running() const noexcept {
    return user == UserStopState::None && usage_limit == UsageLimitStopState::None;
  }
  bool is_paused() const noexcept { return user == UserStopState::Paused; }
  bool is_usage_limit_disabled() const noexcept {
    return usage_limit == UsageLimitStopState::Disabled;
  }

  friend bool operator==(const PersistedBackendState&, const PersistedBackendState&) = default;
};

}  // namespace quorva::model::backend_state

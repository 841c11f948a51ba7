#include "model/backend_state/types.h"

#include "base/error/error.h"

namespace quorva::model::backend_state {

PersistedBackendState PersistedBackendState::from_serialized(Serialized s) {
  if (s.system != "none") throw errors::Error("Matching variant not found");
  const UsageLimitStopState usage_limit = usage_limit_stop_state_from_str(s.usage_limit);
  std::optional<UserStopState> user = common::types::parse_user_stop_state(s.user);
  if (!user) throw errors::Error("Matching variant not found");
  return PersistedBackendState{*user, SystemStopState::None, usage_limit};
}

PersistedBackendState::Serialized PersistedBackendState::to_serialized() const {
  return Serialized{std::string(to_string(system)), std::string(to_string(usage_limit)),
                    std::string(common::types::display(user))};
}

value::QuorvaObject PersistedBackendState::to_object() const {
  return value::to_object(to_serialized());
}

}  // namespace quorva::model::backend_state

namespace quorva::model::backend_state {

std::string_view to_string(SystemStopState) noexcept { return "none"; }

std::string_view to_string(UsageLimitStopState s) noexcept {
  return s == UsageLimitStopState::Disabled ? "disabled" : "none";
}

UsageLimitStopState usage_limit_stop_state_from_str(std::string_view text) {
  if (text == "none") return UsageLimitStopState::None;
  if (text == "disabled") return UsageLimitStopState::Disabled;
  throw errors::Error("Matching variant not found");
}

}  // namespace quorva::model::backend_state

#include "model/backend_state/types.h"

#include "base/error/error.h"

namespace quorva::model::backend_state {

PersistedBackendState PersistedBackendState::from_serialized(Serialized s) {
  std::optional<UserStopState> user = common::types::parse_user_stop_state(s.user);
  if (!user) throw errors::Error("Matching variant not found");
  return PersistedBackendState{*user};
}

PersistedBackendState::Serialized PersistedBackendState::to_serialized() const {
  return Serialized{std::string(common::types::display(user))};
}

value::QuorvaObject PersistedBackendState::to_object() const {
  return value::to_object(to_serialized());
}

}  // namespace quorva::model::backend_state

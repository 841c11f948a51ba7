#pragma once
// Which identity a function sees when a call crosses into a component.
//
// Only functions of the root app see whoever called them; functions of other components run
// without an identity. An instance admin (an admin key holder) is the one exception: its identity
// is handed on into every component. The system identity is treated like a user's.
#include <optional>

#include "common/components/component_id.h"
#include "common/identity/identity.h"

namespace quorva::model::components {

// `component` is the component of the function being started (for a call made by a running
// action: the calling action's component); `called_in_root` tells whether the called function
// lives in the root component. Gives a copy of `identity`, or none.
std::optional<common::identity::Identity> propagate_component_auth(
    const common::identity::Identity& identity, const common::components::ComponentId& component,
    bool called_in_root);

}  // namespace quorva::model::components

#include "model/components/auth/propagate_auth.h"

#include <variant>

namespace quorva::model::components {

std::optional<common::identity::Identity> propagate_component_auth(
    const common::identity::Identity& identity, const common::components::ComponentId& component,
    bool called_in_root) {
  if (std::holds_alternative<common::identity::Identity::InstanceAdmin>(identity.variant())) {
    return identity;
  }
  if (called_in_root && component.is_root()) return identity;
  return std::nullopt;
}

}  // namespace quorva::model::components

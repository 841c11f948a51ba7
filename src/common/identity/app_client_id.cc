#include "common/identity/app_client_id.h"

namespace quorva::common::identity {

std::optional<std::string> app_client_id(const Identity& identity) {
  if (const auto* admin = std::get_if<Identity::InstanceAdmin>(&identity.variant())) {
    return admin->admin.app_client_id;
  }
  if (const auto* acting = std::get_if<Identity::ActingUser>(&identity.variant())) {
    return acting->admin.app_client_id;
  }
  return std::nullopt;
}

}  // namespace quorva::common::identity

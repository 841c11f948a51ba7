#pragma once
// The client id of the application an admin token was issued to, as audit records keep it.
#include <optional>
#include <string>

#include "common/identity/identity.h"

namespace quorva::common::identity {

// A copy of the admin token's app client id for an instance admin or a member acting as a user;
// none for every other identity.
std::optional<std::string> app_client_id(const Identity& identity);

}  // namespace quorva::common::identity

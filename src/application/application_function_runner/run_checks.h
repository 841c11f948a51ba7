#pragma once
// Checks and names that the runs of every kind of function share.
#include <string_view>

#include "common/component_refs/function_paths.h"
#include "common/identity/identity.h"

namespace quorva::application::application_function_runner {

// Whether `identity` is the system or an instance admin.
bool is_system_or_admin(const common::identity::Identity& identity);

// A function in a system module runs only for an instance admin or the system: any other
// identity gets Forbidden "SystemIdentityRequired", "Operation {operation} not permitted".
void check_system_function_identity(const common::components::PublicFunctionPath& path,
                                    const common::identity::Identity& identity,
                                    std::string_view operation);

}  // namespace quorva::application::application_function_runner

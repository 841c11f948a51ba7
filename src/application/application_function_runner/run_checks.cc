#include "application/application_function_runner/run_checks.h"

#include <variant>

#include "database/bootstrap_model/system_metadata.h"
#include "errors/error_chain.h"

namespace quorva::application::application_function_runner {

using common::identity::Identity;

bool is_system_or_admin(const Identity& identity) {
  const Identity::Variant& v = identity.variant();
  return std::holds_alternative<Identity::System>(v) ||
         std::holds_alternative<Identity::InstanceAdmin>(v);
}

void check_system_function_identity(const common::components::PublicFunctionPath& path,
                                    const Identity& identity, std::string_view operation) {
  if (path.udf_path().module().is_system() && !is_system_or_admin(identity)) {
    throw errors::into_error(database::bootstrap_model::unauthorized_error(operation));
  }
}

}  // namespace quorva::application::application_function_runner

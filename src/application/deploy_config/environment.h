#pragma once
// The environment that pushed code sees while it is analysed or evaluated: the function
// runner's built-in variables, overlaid by the variables the canonical URLs override, overlaid by
// the deployment's own variables.
#include "database/transaction.h"
#include "function_runner/function_runner.h"

namespace quorva::application::deploy_config {

// What the deployment adds to the built-in variables, as one transaction reads it.
struct DeploymentEnvironment {
  function_runner::EnvironmentVariables environment_variables;
  // QUORVA_CLOUD_URL and QUORVA_SITE_URL of the canonical URLs that are set.
  function_runner::EnvironmentVariables system_env_var_overrides;
};

// Reads every deployment variable and the canonical URLs in `tx` (both join its read set).
runtime::Future<DeploymentEnvironment> read_deployment_environment(database::Transaction& tx);

// `system`, then `overrides`, then `environment_variables`; a later entry replaces an earlier
// one of the same name.
function_runner::EnvironmentVariables compose_environment(
    function_runner::EnvironmentVariables system, function_runner::EnvironmentVariables overrides,
    function_runner::EnvironmentVariables environment_variables);

}  // namespace quorva::application::deploy_config

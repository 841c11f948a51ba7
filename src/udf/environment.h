#pragma once
// The built-in environment variables through which functions learn the deployment's public URLs:
// "QUORVA_CLOUD_URL" (the API) and "QUORVA_SITE_URL" (the HTTP-actions site).
#include <map>
#include <string>

#include "common/env_vars/environment_variables.h"
#include "common/http/request_destination.h"

namespace quorva::udf {

// "QUORVA_SITE_URL" and "QUORVA_CLOUD_URL", built once.
const common::env_vars::EnvVarName& QUORVA_SITE();
const common::env_vars::EnvVarName& QUORVA_ORIGIN();

// The variables of the deployment's canonical URLs, one per destination, walked in key order
// (`quorvaCloud` first). The first value that is no valid variable value (longer than 8192
// bytes) is thrown as it is and the rest dropped. Callers merge the result over the stored
// variables, replacing those of the same names.
std::map<common::env_vars::EnvVarName, common::env_vars::EnvVarValue>
parse_system_env_var_overrides(std::map<common::http::RequestDestination, std::string> urls);

}  // namespace quorva::udf

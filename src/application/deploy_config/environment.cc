// g++ 12 misreads the coroutine frames of asio awaitables as mismatched allocations.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "application/deploy_config/environment.h"

#include <map>
#include <string>
#include <utility>

#include "model/canonical_urls/canonical_urls.h"
#include "model/environment_variables/environment_variables.h"
#include "udf/environment.h"

namespace quorva::application::deploy_config {

runtime::Future<DeploymentEnvironment> read_deployment_environment(database::Transaction& tx) {
  DeploymentEnvironment out;
  out.environment_variables =
      co_await model::environment_variables::EnvironmentVariablesModel(tx).get_all();
  model::canonical_urls::CanonicalUrlMap canonical =
      co_await model::canonical_urls::CanonicalUrlsModel(tx).get_canonical_urls();
  std::map<common::http::RequestDestination, std::string> urls;
  for (auto& [destination, row] : canonical) urls.emplace(destination, row->url);
  out.system_env_var_overrides = udf::parse_system_env_var_overrides(std::move(urls));
  co_return out;
}

function_runner::EnvironmentVariables compose_environment(
    function_runner::EnvironmentVariables system, function_runner::EnvironmentVariables overrides,
    function_runner::EnvironmentVariables environment_variables) {
  function_runner::EnvironmentVariables out = std::move(system);
  for (auto& [name, value] : overrides) out.insert_or_assign(name, std::move(value));
  for (auto& [name, value] : environment_variables) out.insert_or_assign(name, std::move(value));
  return out;
}

}  // namespace quorva::application::deploy_config

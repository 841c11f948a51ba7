#include "udf/environment.h"

#include "base/error/panic.h"

namespace quorva::udf {

namespace {

common::env_vars::EnvVarName builtin_name(std::string_view name) {
  try {
    return common::env_vars::EnvVarName::from_str(name);
  } catch (const errors::Error&) {
    QUORVA_PANIC(std::string(name) + " should be a valid EnvVarName");
  }
}

}  // namespace

const common::env_vars::EnvVarName& QUORVA_SITE() {
  static const common::env_vars::EnvVarName name = builtin_name("QUORVA_SITE_URL");
  return name;
}

const common::env_vars::EnvVarName& QUORVA_ORIGIN() {
  static const common::env_vars::EnvVarName name = builtin_name("QUORVA_CLOUD_URL");
  return name;
}

std::map<common::env_vars::EnvVarName, common::env_vars::EnvVarValue>
parse_system_env_var_overrides(std::map<common::http::RequestDestination, std::string> urls) {
  std::map<common::env_vars::EnvVarName, common::env_vars::EnvVarValue> out;
  for (auto& [destination, url] : urls) {
    const common::env_vars::EnvVarName& name =
        destination == common::http::RequestDestination::QuorvaSite ? QUORVA_SITE()
                                                                    : QUORVA_ORIGIN();
    out.insert_or_assign(name, common::env_vars::EnvVarValue::from_str(url));
  }
  return out;
}

}  // namespace quorva::udf

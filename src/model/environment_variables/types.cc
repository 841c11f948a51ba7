#include "model/environment_variables/types.h"

namespace quorva::model::environment_variables {

PersistedEnvironmentVariable PersistedEnvironmentVariable::from_serialized(Serialized s) {
  auto name = common::env_vars::EnvVarName::from_str(s.name);
  auto value = common::env_vars::EnvVarValue::from_str(s.value);
  return PersistedEnvironmentVariable{common::env_vars::EnvironmentVariable{std::move(name), std::move(value)}};
}

PersistedEnvironmentVariable::Serialized PersistedEnvironmentVariable::to_serialized() const {
  return Serialized{variable.name.as_str(), variable.value.as_str()};
}

value::QuorvaObject PersistedEnvironmentVariable::to_object() const {
  return value::to_object(to_serialized());
}

}  // namespace quorva::model::environment_variables

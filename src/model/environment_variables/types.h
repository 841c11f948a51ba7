#pragma once
// The record of `_environment_variables`: one variable of the deployment.
//
// Stored form: {"name": text, "value": text}, both required strings; other fields are skipped.
// The name and the value must keep the rules of environment variables (a name of letters, digits
// and "_" not starting with a digit, at most 256 bytes; a value of at most 8192 bytes): a row
// that breaks them fails to read with their BadRequest error.
#include <string>
#include <string_view>
#include <tuple>
#include <variant>

#include "common/env_vars/environment_variables.h"
#include "value/record.h"
#include "value/value.h"

namespace quorva::model::environment_variables {

struct SerializedEnvironmentVariable {
  std::string name;
  std::string value;
  static constexpr std::string_view kRecordName = "SerializedEnvironmentVariable";
  static constexpr auto record_fields() {
    return std::tuple(value::field("name", &SerializedEnvironmentVariable::name),
                      value::field("value", &SerializedEnvironmentVariable::value));
  }
};

struct PersistedEnvironmentVariable {
  common::env_vars::EnvironmentVariable variable;

  using Serialized = SerializedEnvironmentVariable;
  // The name is checked before the value.
  static PersistedEnvironmentVariable from_serialized(Serialized s);
  Serialized to_serialized() const;
  value::QuorvaObject to_object() const;

  friend bool operator==(const PersistedEnvironmentVariable&,
                         const PersistedEnvironmentVariable&) = default;
};

// One requested change of a deployment variable: set it to a value, or unset it.
struct EnvVarChange {
  struct Set {
    common::env_vars::EnvironmentVariable variable;
    friend bool operator==(const Set&, const Set&) = default;
  };
  struct Unset {
    common::env_vars::EnvVarName name;
    friend bool operator==(const Unset&, const Unset&) = default;
  };
  std::variant<Set, Unset> change;

  const common::env_vars::EnvVarName& name() const {
    if (const Set* set = std::get_if<Set>(&change)) return set->variable.name;
    return std::get<Unset>(change).name;
  }
  friend bool operator==(const EnvVarChange&, const EnvVarChange&) = default;
};

}  // namespace quorva::model::environment_variables

#pragma once
// The small computations behind the administrative endpoints: checking environment variable
// values against the validators a component definition declares, the lists an environment
// variable update works with, and the listing form of the configured log sinks.
#include <map>
#include <string>
#include <vector>

#include "common/bootstrap_model/components/definition/component_definition.h"
#include "common/env_vars/environment_variables.h"
#include "model/environment_variables/types.h"
#include "model/log_sinks/log_sinks.h"
#include "model/log_sinks/types.h"
#include "value/document_id.h"

namespace quorva::application {

// Checks each variable, in name order, against the validator declared under its name. A name
// that is no identifier, or that has no declared validator, is not checked. The first mismatch
// throws BadRequest "InvalidEnvironmentVariable", "Environment variable {} does not match its
// declared validator: {}" (the name and the validator's error text).
void validate_env_var_values(
    const std::map<common::env_vars::EnvVarName, common::env_vars::EnvVarValue>& env_vars,
    const common::components::EnvVarValidatorMap& validators);

// The names of the changes that unset a variable, in the order of `changes`.
std::vector<std::string> unset_env_var_names(
    const std::vector<model::environment_variables::EnvVarChange>& changes);

// The names of `first` that also occur in `second` (exact comparison), in `first`'s order,
// repetitions kept.
std::vector<std::string> intersect_names(const std::vector<std::string>& first,
                                         const std::vector<std::string>& second);

// One configured log sink as listed to clients.
struct LogSinkWithId {
  value::DeveloperDocumentId id;
  model::log_sinks::SinkState status;
  model::log_sinks::SinkConfig config;
  friend bool operator==(const LogSinkWithId&, const LogSinkWithId&) = default;
};

// Each stored row as listed, in the order of the rows.
std::vector<LogSinkWithId> log_sinks_with_ids(
    const std::vector<model::log_sinks::LogSinkDocPtr>& rows);

}  // namespace quorva::application

// "validateArgs", "validateReturns", "environmentVariables/get" and "getTableMapping": checks and
// data that only the host holds.
#include <fmt/format.h>

#include "common/env_vars/environment_variables.h"
#include "isolate/js_environment.h"
#include "isolate/ops/op_table.h"
#include "model/modules/function_validators.h"
#include "sync_types/serialized_args.h"
#include "value/pending_value.h"
#include "value/table_name.h"

namespace quorva::isolate::ops {

namespace {

using model::modules::ValidatorFailure;

template <typename Validator>
Validator read_validator(const std::string& text, std::string_view exported_by) {
  try {
    return Validator::json_deserialize(text);
  } catch (const errors::Error& e) {
    throw errors::Error(
        fmt::format("Unable to parse JSON returned from `{}`: {}", exported_by, e.display()));
  }
}

// The pending value of one argument or result; a failure is the op's untagged error.
value::PendingValue pending_value(const json::Value& json) {
  try {
    return value::PendingValue::from_uncommitted_json(json);
  } catch (const errors::Error& e) {
    throw errors::Error(e.display());
  }
}

void finish_check(const OpCall& call, const ValidatorFailure& failure) {
  json::Object answer;
  answer.push_back("valid", json::Value(!failure.has_value()));
  if (failure) answer.push_back("message", json::Value(failure->message));
  finish(call, json::Value(std::move(answer)));
}

}  // namespace

void op_validate_args(const OpCall& call) {
  auto [validator_text, args_text] =
      OpArgs<std::string, std::string>::read(call, "op_validate_args");
  auto validator = read_validator<model::modules::ArgsValidator>(validator_text, "exportArgs");
  // A list of positional arguments, or any other value as the single argument.
  std::vector<json::Value> args;
  if (args_text.starts_with('[')) {
    args = sync_types::SerializedArgs::from_slice(args_text).into_args();
  } else {
    args.push_back(json::parse(args_text));
  }
  std::vector<value::PendingValue> values;
  values.reserve(args.size());
  for (const json::Value& arg : args) values.push_back(pending_value(arg));
  TableMappings mappings = call.state().js_environment().table_mappings();
  finish_check(call, validator.check_pending_args(values, mappings.table_mapping,
                                                  *mappings.virtual_system_mapping));
}

void op_validate_returns(const OpCall& call) {
  auto [validator_text, value_text] =
      OpArgs<std::string, std::string>::read(call, "op_validate_returns");
  auto validator =
      read_validator<model::modules::ReturnsValidator>(validator_text, "exportReturns");
  value::PendingValue value = pending_value(json::parse(value_text));
  TableMappings mappings = call.state().js_environment().table_mappings();
  finish_check(call, validator.check_pending_output(value, mappings.table_mapping,
                                                    *mappings.virtual_system_mapping));
}

void op_environment_variables_get(const OpCall& call) {
  auto [name] = OpArgs<std::string>::read(call, "op_environment_variables_get");
  common::env_vars::EnvVarName parsed = common::env_vars::EnvVarName::from_str(name);
  std::optional<std::string> found =
      call.state().js_environment().environment_variable(parsed.as_str());
  finish(call, found ? json::Value(std::move(*found)) : json::Value());
}

void op_get_table_mapping(const OpCall& call) {
  TableMappings mappings = call.state().js_environment().table_mappings();
  json::Value answer;
  try {
    answer = json::parse(value::table_number_map_to_json(mappings.table_mapping.to_value(true)));
  } catch (const errors::Error&) {
    throw errors::Error("Couldn\u2019t serialize the table mapping");
  }
  finish(call, std::move(answer));
}

}  // namespace quorva::isolate::ops

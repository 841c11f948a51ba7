#pragma once
// The check of a function's returned value against its return validator, shared by the outcomes
// of mutations (pending values, which may hold commit-timestamp placeholders) and of actions
// (plain values).
//
// A rejected value replaces the result with the validator's error ("ReturnsValidationError: ...").
// An error result, or a function without a validator, is left alone. The check never fails: a value
// that does not read back, or a failure inside the validator, is reported with its message
// prefixed "{kind} {path} return value invalid: " and the result kept. Result text that is not
// JSON breaks the outcome's invariant and stops the process ("Failed to deserialize packed JSON
// value").
#include <string_view>
#include <variant>

#include "common/component_refs/function_paths.h"
#include "common/errors/js_error.h"
#include "common/virtual_system_mapping/virtual_system_mapping.h"
#include "model/modules/function_validators.h"
#include "value/json_packed_value.h"
#include "value/table_mapping.h"

namespace quorva::udf {

void check_returned_value(
    std::variant<value::JsonPackedValue<value::PendingValue>, errors::JsError>& result,
    const model::modules::ReturnsValidator& returns,
    const value::NamespacedTableMapping& table_mapping,
    const common::virtual_system_mapping::VirtualSystemMapping& virtual_system_mapping,
    std::string_view kind, const common::components::CanonicalizedComponentFunctionPath& path);

void check_returned_value(
    std::variant<value::JsonPackedValue<value::QuorvaValue>, errors::JsError>& result,
    const model::modules::ReturnsValidator& returns,
    const value::NamespacedTableMapping& table_mapping,
    const common::virtual_system_mapping::VirtualSystemMapping& virtual_system_mapping,
    std::string_view kind, const common::components::CanonicalizedComponentFunctionPath& path);

}  // namespace quorva::udf

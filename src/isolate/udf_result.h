#pragma once
// Turning a function's result text (the JSON that the server library makes of its return value,
// undefined sent as null) into a value.
//
// In order: the text must be JSON (else BadRequest "FunctionReturnInvalidJson", "Function {}
// failed. Could not parse return value as json: {}"); it must convert into a value (else the
// developer error "Function {} return value invalid: {}"); the value's size must not exceed
// SYSTEM_FUNCTION_MAX_RESULT_SIZE for a module under "_system", FUNCTION_MAX_RESULT_SIZE for any
// other (else the developer error "Function {} return value is too large (actual: {}, limit:
// {})" with both sizes in binary units). A size equal to the limit passes.
#include <string_view>
#include <variant>

#include "common/component_refs/function_paths.h"
#include "common/errors/js_error.h"
#include "value/pending_value.h"
#include "value/value.h"

namespace quorva::isolate {

// A value, or the developer error the function failed with; other failures are thrown.
using UdfResult = std::variant<value::QuorvaValue, errors::JsError>;
using PendingUdfResult = std::variant<value::PendingValue, errors::JsError>;

// For actions (in the isolate and in the Node executor).
UdfResult deserialize_udf_result(const common::components::CanonicalizedComponentFunctionPath& path,
                                 std::string_view result_text);
// For queries and mutations: the value may hold commit timestamps not known yet.
PendingUdfResult deserialize_udf_result_pending(
    const common::components::CanonicalizedComponentFunctionPath& path,
    std::string_view result_text);

}  // namespace quorva::isolate

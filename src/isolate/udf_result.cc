#include "isolate/udf_result.h"

#include <fmt/format.h>

#include "base/json/json.h"
#include "common/knobs/knobs.h"
#include "errors/error_metadata.h"
#include "value/size.h"
#include "value/value_json.h"

namespace quorva::isolate {
namespace {

// The function as errors name it: its path, and its component outside the root.
std::string path_text(const common::components::CanonicalizedComponentFunctionPath& path) {
  if (path.component.is_root()) return path.udf_path.to_string();
  return fmt::format("{} (component {})", path.udf_path.to_string(), path.component.to_string());
}

json::Value parse_result(const common::components::CanonicalizedComponentFunctionPath& path,
                         std::string_view text) {
  try {
    return json::parse(text);
  } catch (const errors::Error& e) {
    throw errors::Error(errors::ErrorMetadata::bad_request(
        "FunctionReturnInvalidJson",
        fmt::format("Function {} failed. Could not parse return value as json: {}", path_text(path),
                    e.what())));
  }
}

template <typename V, typename Convert>
std::variant<V, errors::JsError> to_result(
    const common::components::CanonicalizedComponentFunctionPath& path, std::string_view text,
    Convert convert) {
  json::Value json = parse_result(path, text);
  std::optional<V> value;
  try {
    value.emplace(convert(json));
  } catch (const errors::Error& e) {
    // The value came from the developer's code: any conversion failure is theirs.
    return errors::JsError(
        fmt::format("Function {} return value invalid: {}", path_text(path), e.what()));
  }
  const uint64_t size = value->size();
  const uint64_t limit = path.udf_path.module().is_system()
                             ? common::knobs::SYSTEM_FUNCTION_MAX_RESULT_SIZE.get()
                             : common::knobs::FUNCTION_MAX_RESULT_SIZE.get();
  if (size > limit) {
    return errors::JsError(
        fmt::format("Function {} return value is too large (actual: {}, limit: {})",
                    path_text(path), value::format_size(size), value::format_size(limit)));
  }
  return std::move(*value);
}

}  // namespace

UdfResult deserialize_udf_result(const common::components::CanonicalizedComponentFunctionPath& path,
                                 std::string_view result_text) {
  return to_result<value::QuorvaValue>(
      path, result_text, [](const json::Value& j) { return value::from_internal_json(j); });
}

PendingUdfResult deserialize_udf_result_pending(
    const common::components::CanonicalizedComponentFunctionPath& path,
    std::string_view result_text) {
  return to_result<value::PendingValue>(path, result_text, [](const json::Value& j) {
    return value::PendingValue::from_uncommitted_json(j);
  });
}

}  // namespace quorva::isolate

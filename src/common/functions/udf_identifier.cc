#include "common/functions/udf_identifier.h"

namespace quorva::common::functions {

std::string UdfIdentifier::to_string() const {
  if (const auto* f = std::get_if<components::CanonicalizedComponentFunctionPath>(&v_)) {
    return f->debug_str();
  }
  if (const auto* r = std::get_if<HttpActionRoute>(&v_)) return r->path();
  return "_system_job/" + std::get<SystemJob>(v_).name;
}

std::pair<std::optional<std::string>, std::string> UdfIdentifier::into_component_and_udf_path()
    const {
  if (const auto* f = std::get_if<components::CanonicalizedComponentFunctionPath>(&v_)) {
    std::optional<std::string> component;
    if (!f->component.is_root()) component = f->component.to_string();
    return {std::move(component), f->udf_path.to_string()};
  }
  return {std::nullopt, to_string()};
}

}  // namespace quorva::common::functions

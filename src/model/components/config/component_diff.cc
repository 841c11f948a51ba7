#include "model/components/config/component_diff.h"

#include "value/serde.h"

namespace quorva::model::components {

std::string_view component_diff_type_tag(ComponentDiffType t) {
  return SerializedComponentDiffType::kVariantNames[static_cast<size_t>(t)];
}

SerializedComponentDiffType SerializedComponentDiffType::from(ComponentDiffType t) {
  switch (t) {
    case ComponentDiffType::Create:
      return SerializedDiffCreate{};
    case ComponentDiffType::Modify:
      return SerializedDiffModify{};
    case ComponentDiffType::Unmount:
      return SerializedDiffUnmount{};
    case ComponentDiffType::Remount:
      break;
  }
  return SerializedDiffRemount{};
}

SerializedComponentDiff SerializedComponentDiff::try_from(const ComponentDiff& diff) {
  SerializedComponentDiff out;
  out.diff_type = SerializedComponentDiffType::from(diff.diff_type);
  out.module_diff = diff.module_diff;
  out.udf_config_diff = diff.udf_config_diff;
  out.cron_diff = diff.cron_diff;
  out.index_diff = deployment_audit_log::SerializedIndexDiff::from(diff.index_diff);
  if (diff.schema_diff) {
    out.schema_diff = database::bootstrap_model::SerializedSchemaDiff::from_diff(*diff.schema_diff);
  }
  return out;
}

ComponentDiff SerializedComponentDiff::to_diff() const {
  ComponentDiff out;
  out.diff_type = diff_type.to_type();
  out.module_diff = module_diff;
  out.udf_config_diff = udf_config_diff;
  out.cron_diff = cron_diff;
  if (index_diff) out.index_diff = deployment_audit_log::AuditLogIndexDiff::try_from(*index_diff);
  if (schema_diff) out.schema_diff = schema_diff->to_diff();
  return out;
}

SerializedComponentDiff SerializedComponentDiff::from_value(const value::QuorvaValue& v) {
  // The generic reader also takes an array of the fields; a stored diff is always an object.
  if (v.as_object() == nullptr) {
    value::serde::invalid_type(v.as_array() != nullptr ? "sequence" : v.debug_string(), "Object");
  }
  return value::from_value<SerializedComponentDiff>(v);
}

json::Value component_diffs_to_json(
    const std::map<common::components::ComponentPath, SerializedComponentDiff>& diffs) {
  // Keys in byte order of their text, whatever order the paths take.
  std::map<std::string, const SerializedComponentDiff*> sorted;
  for (const auto& [path, diff] : diffs) sorted.emplace(path.to_string(), &diff);
  json::Object out;
  for (const auto& [key, diff] : sorted) out.push_back(key, diff->to_json());
  return json::Value(std::move(out));
}

}  // namespace quorva::model::components

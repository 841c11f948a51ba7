#pragma once
// What a push did to one component instance (`ComponentDiff`): created, modified, unmounted or
// remounted, and how its modules, function runtime version, cron jobs, indexes and schema
// changed. The finish step of a push answers with these diffs as JSON ("componentDiffs") and the
// audit log stores them as document values; both carry `SerializedComponentDiff`:
//
//   {"diffType": {"type": "create" | "modify" | "unmount" | "remount"}, "moduleDiff": {...},
//    "udfConfigDiff": {...} | null, "cronDiff": {...}, "indexDiff": {...} | null,
//    "schemaDiff": {...} | null}
//
// Written always with all six keys (JSON in that order, compact). Read from a document value
// only: an Object; "diffType", "moduleDiff" and "cronDiff" required; the other three absent when
// missing or Null; tags compared exactly. There is no JSON reader.
//
// `ComponentDefinitionDiff` carries nothing: its presence says a definition was created,
// modified or deleted (JSON {}).
#include <map>
#include <optional>
#include <string>
#include <variant>

#include "base/json/json.h"
#include "common/components/component_definition_path.h"
#include "common/components/component_path.h"
#include "database/bootstrap_model/schema.h"
#include "model/config/config_diff.h"
#include "model/config/module_config.h"
#include "model/config/udf_config.h"
#include "model/deployment_audit_log/index_diff.h"
#include "value/record.h"
#include "value/value.h"

namespace quorva::model::components {

enum class ComponentDiffType { Create, Modify, Unmount, Remount };

// "create", "modify", "unmount", "remount".
std::string_view component_diff_type_tag(ComponentDiffType t);

struct ComponentDiff {
  ComponentDiffType diff_type = ComponentDiffType::Create;
  model::config::ModuleDiff module_diff;
  std::optional<model::config::UdfServerVersionDiff> udf_config_diff;
  model::config::CronDiff cron_diff;
  deployment_audit_log::AuditLogIndexDiff index_diff;
  std::optional<database::bootstrap_model::SchemaDiff> schema_diff;
  friend bool operator==(const ComponentDiff&, const ComponentDiff&) = default;
};

struct SerializedDiffCreate {};
struct SerializedDiffModify {};
struct SerializedDiffUnmount {};
struct SerializedDiffRemount {};
// Variants in the order of `ComponentDiffType`.
struct SerializedComponentDiffType : std::variant<SerializedDiffCreate, SerializedDiffModify,
                                                  SerializedDiffUnmount, SerializedDiffRemount> {
  using variant::variant;
  static constexpr std::string_view kEnumName = "SerializedComponentDiffType";
  static constexpr std::string_view kTagKey = "type";
  static constexpr std::array<std::string_view, 4> kVariantNames{"create", "modify", "unmount",
                                                                 "remount"};
  static SerializedComponentDiffType from(ComponentDiffType t);
  ComponentDiffType to_type() const { return static_cast<ComponentDiffType>(index()); }
  friend bool operator==(const SerializedComponentDiffType& a,
                         const SerializedComponentDiffType& b) {
    return a.index() == b.index();
  }
};

struct SerializedComponentDiff {
  SerializedComponentDiffType diff_type;
  model::config::ModuleDiff module_diff;
  std::optional<model::config::UdfServerVersionDiff> udf_config_diff;
  model::config::CronDiff cron_diff;
  std::optional<deployment_audit_log::SerializedIndexDiff> index_diff;
  std::optional<database::bootstrap_model::SerializedSchemaDiff> schema_diff;

  static constexpr std::string_view kRecordName = "SerializedComponentDiff";
  static constexpr auto record_fields() {
    using S = SerializedComponentDiff;
    return std::tuple(
        value::field("diffType", &S::diff_type), value::field("moduleDiff", &S::module_diff),
        value::field("udfConfigDiff", &S::udf_config_diff), value::field("cronDiff", &S::cron_diff),
        value::field("indexDiff", &S::index_diff), value::field("schemaDiff", &S::schema_diff));
  }

  // The index diff always written; fails only where the schema diff has no JSON form.
  static SerializedComponentDiff try_from(const ComponentDiff& diff);
  // A null index diff becomes the empty one; the index and schema diffs' conversion errors pass.
  ComponentDiff to_diff() const;

  json::Value to_json() const { return value::to_json(*this); }
  value::QuorvaObject to_object() const { return value::to_object(*this); }
  static SerializedComponentDiff from_value(const value::QuorvaValue& v);

  friend bool operator==(const SerializedComponentDiff&, const SerializedComponentDiff&) = default;
};

struct ComponentDefinitionDiff {
  friend bool operator==(const ComponentDefinitionDiff&, const ComponentDefinitionDiff&) = default;
};

// "componentDiffs": path text ("" for the root) to diff, keys in ascending byte order.
json::Value component_diffs_to_json(
    const std::map<common::components::ComponentPath, SerializedComponentDiff>& diffs);
// "definitionDiffs": definition path to {}, keys in ascending byte order.
template <typename Map>
json::Value definition_diffs_to_json(const Map& diffs) {
  std::map<std::string, json::Value> sorted;
  for (const auto& [path, diff] : diffs)
    sorted.emplace(path.to_string(), json::Value(json::Object{}));
  json::Object out;
  for (auto& [k, v] : sorted) out.push_back(k, std::move(v));
  return json::Value(std::move(out));
}

}  // namespace quorva::model::components

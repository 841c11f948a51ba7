#pragma once
// One module of a push, the module paths a push adds and removes, and the older rule that gives a
// module its environment from its path.
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/functions/udf_type.h"
#include "model/modules/modules.h"
#include "sync_types/module_path.h"
#include "value/record.h"

namespace quorva::model::config {

struct ModuleConfig {
  sync_types::ModulePath path;
  modules::ModuleSource source;
  std::optional<std::string> source_map;
  common::functions::ModuleEnvironment environment = common::functions::ModuleEnvironment::Isolate;

  friend bool operator==(const ModuleConfig& a, const ModuleConfig& b) {
    return a.path.as_str() == b.path.as_str() && a.source == b.source &&
           a.source_map == b.source_map && a.environment == b.environment;
  }
};

// The module paths a push added and removed, as text in path order; system and dependency paths
// are left out.
struct ModuleDiff {
  std::vector<std::string> added;
  std::vector<std::string> removed;

  static ModuleDiff make(const std::set<sync_types::CanonicalizedModulePath>& added,
                         const std::set<sync_types::CanonicalizedModulePath>& removed);

  static constexpr std::string_view kRecordName = "ModuleDiff";
  static constexpr auto record_fields() {
    return std::tuple(value::field("added", &ModuleDiff::added),
                      value::field("removed", &ModuleDiff::removed));
  }
  // {"added": [...], "removed": [...]}, compact.
  std::string to_json() const;

  friend bool operator==(const ModuleDiff&, const ModuleDiff&) = default;
};

// Node when the path's first component is exactly "actions", isolate otherwise (the empty path
// too). Components are split at "/" with empty and interior "." components dropped; a leading "/"
// fails with "Module paths must be relative ({} is absolute)", a leading "." or any ".." with
// "Invalid path component {} in {}" ("CurDir" / "ParentDir", then the path).
common::functions::ModuleEnvironment deprecated_extract_environment_from_path(
    std::string_view path);

}  // namespace quorva::model::config

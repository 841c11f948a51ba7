#include "model/config/module_config.h"

#include <fmt/format.h>

#include "base/error/error.h"
#include "base/json/json.h"

namespace quorva::model::config {

ModuleDiff ModuleDiff::make(const std::set<sync_types::CanonicalizedModulePath>& added,
                            const std::set<sync_types::CanonicalizedModulePath>& removed) {
  auto texts = [](const std::set<sync_types::CanonicalizedModulePath>& paths) {
    std::vector<std::string> out;
    for (const auto& p : paths) {
      if (!p.is_system() && !p.is_deps()) out.push_back(p.as_str());
    }
    return out;
  };
  return ModuleDiff{texts(added), texts(removed)};
}

std::string ModuleDiff::to_json() const { return json::to_string(value::to_json(*this)); }

common::functions::ModuleEnvironment deprecated_extract_environment_from_path(
    std::string_view path) {
  std::optional<std::string_view> first;
  size_t start = 0;
  bool at_start = true;
  if (path.starts_with("/")) {
    throw errors::Error(fmt::format("Module paths must be relative ({} is absolute)", path));
  }
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view component = path.substr(start, end - start);
    if (component == "." && at_start) {
      throw errors::Error(fmt::format("Invalid path component CurDir in {}", path));
    }
    if (component == "..") {
      throw errors::Error(fmt::format("Invalid path component ParentDir in {}", path));
    }
    if (!component.empty() && component != ".") {
      if (!first.has_value()) first = component;
      at_start = false;
    }
    start = end + 1;
  }
  return first.has_value() && *first == "actions" ? common::functions::ModuleEnvironment::Node
                                                  : common::functions::ModuleEnvironment::Isolate;
}

}  // namespace quorva::model::config

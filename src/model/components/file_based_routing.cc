#include "model/components/file_based_routing.h"

#include <fmt/format.h>

#include <string>
#include <vector>

#include "errors/error_chain.h"
#include "errors/error_metadata.h"

namespace quorva::model::components {

namespace cc = common::components;

ExportsTree file_based_exports(
    const std::map<sync_types::CanonicalizedModulePath, const modules::AnalyzedModule*>& modules) {
  ExportsTree tree;
  for (const auto& [module_path, module] : modules) {
    const auto& path = module_path;  // a lambda below captures it (clang 14: not a binding)
    std::vector<sync_types::PathComponent> components;
    try {
      components = path.strip().components();
    } catch (const errors::Error& e) {
      throw errors::into_error(
          errors::ErrorMetadata::bad_request("InvalidModulePath", e.display()));
    }
    for (const modules::AnalyzedFunction& f : module->functions) {
      if (f.visibility() != modules::Visibility::Public) continue;
      const auto conflict = [&] {
        return errors::into_error(errors::ErrorMetadata::bad_request(
            "InvalidExport", fmt::format("Path {}:{} conflicts with existing export", path.as_str(),
                                         f.name().as_str())));
      };
      ExportsTree* branch = &tree;
      for (const sync_types::PathComponent& c : components) {
        auto it = branch->find(c);
        if (it == branch->end()) it = branch->emplace(c, cc::ComponentExport::Branch{}).first;
        branch = it->second.branch();
        if (branch == nullptr) throw conflict();
      }
      const sync_types::PathComponent name(f.name());
      if (branch->contains(name)) throw conflict();
      branch->emplace(name, cc::ComponentExport(cc::Reference(cc::Reference::Function{
                                sync_types::CanonicalizedUdfPath(path, f.name())})));
    }
  }
  return tree;
}

ExportsTree file_based_exports(
    const std::map<sync_types::CanonicalizedModulePath, modules::AnalyzedModule>& modules) {
  std::map<sync_types::CanonicalizedModulePath, const modules::AnalyzedModule*> refs;
  for (const auto& [path, module] : modules) refs.emplace_hint(refs.end(), path, &module);
  return file_based_exports(refs);
}

sync_types::CanonicalizedUdfPath export_to_udf_path(
    const std::vector<sync_types::PathComponent>& attributes) {
  if (attributes.empty()) throw errors::Error("Expected at least one path component");
  std::string module;
  for (size_t i = 0; i + 1 < attributes.size(); ++i) {
    if (i > 0) module += "/";
    module += attributes[i].as_str();
  }
  // The module path first, then the function name: the first failure is the one reported.
  sync_types::CanonicalizedModulePath module_path =
      sync_types::ModulePath::from_str(module).canonicalize();
  sync_types::FunctionName function =
      sync_types::FunctionName::from_str(attributes.back().as_str());
  return sync_types::CanonicalizedUdfPath(std::move(module_path), std::move(function));
}

}  // namespace quorva::model::components

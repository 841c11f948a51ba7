#include "model/components/file_based_routing.h"

#include <fmt/format.h>

#include <vector>

#include "errors/error_chain.h"
#include "errors/error_metadata.h"

namespace quorva::model::components {

namespace cc = common::components;

ExportsTree file_based_exports(
    const std::map<sync_types::CanonicalizedModulePath, const modules::AnalyzedModule*>& modules) {
  ExportsTree tree;
  for (const auto& [path, module] : modules) {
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

}  // namespace quorva::model::components

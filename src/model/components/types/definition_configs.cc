#include "model/components/types/definition_configs.h"

namespace quorva::model::components {

ModuleRefs AppDefinitionConfig::all_modules(
    const std::vector<config::ModuleConfig>& functions) const {
  ModuleRefs out;
  out.reserve(functions.size() + 2);
  if (definition) out.emplace_back(*definition);
  if (schema) out.emplace_back(*schema);
  for (const config::ModuleConfig& m : functions) out.emplace_back(m);
  return out;
}

ModuleRefs ComponentDefinitionConfig::modules() const {
  ModuleRefs out;
  out.reserve(functions.size() + 2);
  out.emplace_back(definition);
  if (schema) out.emplace_back(*schema);
  for (const config::ModuleConfig& m : functions) out.emplace_back(m);
  return out;
}

}  // namespace quorva::model::components

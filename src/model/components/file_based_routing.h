#pragma once
// A component's exports tree as its function files lay it out: the public function send of the
// module chat/messages.js is exported at chat → messages → send.
#include <map>

#include "common/bootstrap_model/components/definition/component_definition.h"
#include "model/modules/analyzed_module.h"
#include "sync_types/module_path.h"

namespace quorva::model::components {

using ExportsTree = std::map<sync_types::PathComponent, common::components::ComponentExport>;

// The tree of the public functions of `modules` (in the map's order: module paths compared
// component by component), each leaf the `Function` reference of its module path (with ".js")
// and name; internal functions, and modules without public functions, add nothing. A module
// path that does not split into path components is BadRequest "InvalidModulePath"; a function
// whose path runs into another export, or that is exported already, is BadRequest
// "InvalidExport" "Path {module}:{function} conflicts with existing export". No partial tree.
ExportsTree file_based_exports(
    const std::map<sync_types::CanonicalizedModulePath, const modules::AnalyzedModule*>& modules);
// The same over the modules themselves.
ExportsTree file_based_exports(
    const std::map<sync_types::CanonicalizedModulePath, modules::AnalyzedModule>& modules);

}  // namespace quorva::model::components

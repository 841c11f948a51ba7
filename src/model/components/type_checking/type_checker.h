#pragma once
// Type checking of a push's component tree. Starting from the app's root definition, every child
// component a definition declares is instantiated, recursively: its arguments (explicit, or
// computed by the parent definition's initializer) are checked against the child definition's
// validators, its environment bindings against the declarations of child and parent, its HTTP
// prefix follows from the parent's mounts; once a component's children are done, their routes
// are mounted into it and its exports are resolved. Nothing is read but the evaluated
// definitions and the initializer's results; nothing is written.
//
// Failures are BadRequest "TypecheckError" with the messages below; names in them are written in
// their debug forms. Errors of the initializer, of mounting and of the exports pass unchanged.
#include <memory>
#include <optional>
#include <string>

#include "common/bootstrap_model/components/definition/component_definition.h"
#include "common/components/component_definition_path.h"
#include "common/components/component_path.h"
#include "common/runtime/runtime.h"
#include "errors/error_metadata.h"
#include "model/components/type_checking/checked_component.h"
#include "model/components/types/evaluated_definition.h"

namespace quorva::model::components {

// Computes a child's arguments by running its parent definition's initializer. The push
// pipeline's implementation runs it in the function runtime.
class InitializerEvaluator {
 public:
  virtual ~InitializerEvaluator() = default;
  // The arguments of `child`, a child component of the definition at `parent`, whose own resolved
  // arguments are `parent_args`.
  virtual runtime::Future<ResourceArgs> evaluate(common::components::ComponentDefinitionPath parent,
                                                 ResourceArgs parent_args,
                                                 common::components::ComponentName child) = 0;
};

// BadRequest "TypecheckError" with `msg`.
errors::ErrorMetadata typecheck_error(std::string msg);

class TypecheckContext {
 public:
  // `require_env_vars`: every non-root component must bind each variable its definition declares
  // as required (pushes for code generation only do not ask it).
  TypecheckContext(std::shared_ptr<const EvaluatedComponentDefinitions> evaluated_definitions,
                   std::shared_ptr<InitializerEvaluator> initializer_evaluator,
                   bool require_env_vars);

  // The checked instance at `component_path` of the definition at `definition_path`, with all its
  // descendants, checked depth first, children in declared order, one at a time. The first
  // failure ends the check.
  runtime::Future<CheckedComponent> instantiate(
      common::components::ComponentDefinitionPath definition_path,
      common::components::ComponentPath component_path, std::optional<std::string> http_prefix,
      ResourceArgs args, common::components::EnvBindingMap env) const;

  const EvaluatedComponentDefinitions& evaluated_definitions() const {
    return *evaluated_definitions_;
  }

 private:
  std::shared_ptr<const EvaluatedComponentDefinitions> evaluated_definitions_;
  std::shared_ptr<InitializerEvaluator> initializer_evaluator_;
  bool require_env_vars_;
};

// Each supplied argument, in name order: declared ("Component {} has no argument named {}"), a
// value ("Function references are not supported"), accepted by its validator with no table known
// ("Component {} has an invalid value for argument {}: {}"). Declared arguments left out pass.
void validate_component_args(const common::components::ComponentPath& component_path,
                             const common::components::ArgumentValidatorMap& validators,
                             const ResourceArgs& args);

// Each binding of a child, in name order, against the child's declarations and, for a binding to a
// parent variable, the parent's declaration of it.
void validate_component_env(const common::components::ComponentPath& component_path,
                            const common::components::EnvVarValidatorMap& declarations,
                            const common::components::EnvBindingMap& bindings,
                            const common::components::EnvVarValidatorMap& parent_declarations);

}  // namespace quorva::model::components

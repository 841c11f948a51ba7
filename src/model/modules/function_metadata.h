#pragma once
// The analysed function a component function path names, as the executors of scheduled functions
// and crons look it up before they run it.
#include "common/component_refs/function_paths.h"
#include "common/runtime/runtime.h"
#include "model/modules/analyzed_function.h"

namespace quorva::database {
class Transaction;
}

namespace quorva::model::modules {

// The module of `path` in the transaction, then the function in its analysis. A missing module
// is the user error BadRequest "ModuleNotFound" (`ModuleNotFoundError`'s message), a missing
// function BadRequest "FunctionNotFound" ("Couldn't find {function} in module {module}."); a
// module stored without analysis fails with "Expected analyze result for {}" (a system error),
// and so do the component lookup's and the reads' own failures.
runtime::Future<AnalyzedFunction> get_metadata_for_function(
    database::Transaction& tx, const common::components::CanonicalizedComponentFunctionPath& path);

}  // namespace quorva::model::modules

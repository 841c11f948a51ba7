#include "node_executor/node_actions.h"

#include "errors/error_chain.h"

namespace quorva::node_executor {

namespace {
constexpr const char* kUnavailable = "Node actions are not available";
}

// Each fails as it is called: there is nothing to wait for.
runtime::Future<NodeActionOutcome> UnavailableNodeActions::execute(ExecuteRequest, LogLineSender,
                                                                   SourceMapLookup) {
  throw errors::Error(kUnavailable);
}

runtime::Future<NodeAnalyzeResult> UnavailableNodeActions::analyze(AnalyzeRequest, SourceMaps) {
  throw errors::Error(kUnavailable);
}

runtime::Future<BuildDepsResult> UnavailableNodeActions::build_deps(
    std::vector<common::functions::NodeDependency>, std::string) {
  throw errors::Error(kUnavailable);
}

}  // namespace quorva::node_executor

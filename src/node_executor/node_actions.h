#pragma once
// The server's one entry point to the Node.js executor: running one action, analysing the Node
// modules of a push and building a push's external dependency package, each as one request to a
// `NodeExecutor`.
//
// A failure of the developer's code (a thrown error, a module that does not load, a Node module
// that exports a query, a failed install) is a `JsError` inside a successful result; failures of
// the machinery (executor unreachable, unreadable reply) are errors of the call.
//
// `UnavailableNodeActions` is the client of a server without a Node executor: every operation
// fails with "Node actions are not available".
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/errors/js_error.h"
#include "common/functions/http_action_route.h"
#include "common/runtime/runtime.h"
#include "model/modules/analyzed_module.h"
#include "model/source_packages/types.h"
#include "node_executor/executor.h"
#include "storage/storage.h"
#include "sync_types/module_path.h"
#include "udf/action_outcome.h"
#include "udf/syscall_trace.h"

namespace quorva::node_executor {

struct NodeActionOutcome {
  udf::ActionResult result;
  udf::SyscallTrace syscall_trace;
  // The executor environment's memory, in megabytes.
  uint64_t memory_allocated_mb = 0;
  // Bytes the action sent to the network.
  uint64_t egress_bytes = 0;
};

// The source map text of the action's module, or none when none is stored; called at most once,
// only when the run ended in an error.
using SourceMapLookup = std::function<runtime::Future<std::optional<std::string>>()>;

// Source map texts of the pushed modules, by module path.
using SourceMaps = std::map<sync_types::CanonicalizedModulePath, std::string>;
using NodeAnalyzedModules =
    std::map<sync_types::CanonicalizedModulePath, model::modules::AnalyzedModule>;
using NodeAnalyzeResult = std::variant<NodeAnalyzedModules, errors::JsError>;

// The archive a dependency build uploaded: its digest and sizes.
struct BuiltDepsPackage {
  value::Sha256Digest sha256;
  model::source_packages::PackageSize package_size;

  friend bool operator==(const BuiltDepsPackage&, const BuiltDepsPackage&) = default;
};
using NodeBuildDepsResult = std::variant<BuiltDepsPackage, errors::JsError>;

// The external dependency package a push built, where it was stored and what it holds.
struct BuiltDependencies {
  storage::ObjectKey key;
  value::Sha256Digest sha256;
  model::source_packages::PackageSize package_size;
  std::vector<common::functions::NodeDependency> dependencies;
};
using BuildDepsResult = std::variant<BuiltDependencies, errors::JsError>;

class NodeActions {
 public:
  // `user_timeout` is the action's limit inside the program (NODE_ACTION_USER_TIMEOUT); the
  // executor's own limit of a request is 5 seconds longer.
  NodeActions(std::shared_ptr<NodeExecutor> executor, std::string backend_address,
              DeploymentMetadata deployment, runtime::Duration user_timeout,
              runtime::RuntimePtr rt);
  virtual ~NodeActions() = default;

  // Runs the action. Every console line of the run is sent on `log_line_sender` in the order
  // written; the sender is released when the executor's `invoke` ends.
  virtual runtime::Future<NodeActionOutcome> execute(ExecuteRequest request,
                                                     LogLineSender log_line_sender,
                                                     SourceMapLookup source_map_lookup);
  // Retries failures of the executor that are not the developer's, up to
  // NODE_ANALYZE_MAX_RETRIES times with a back-off from 100 ms to 5 s.
  virtual runtime::Future<NodeAnalyzeResult> analyze(AnalyzeRequest request,
                                                     SourceMaps source_maps);
  virtual runtime::Future<NodeBuildDepsResult> build_deps(BuildDepsRequest request);

  void shutdown();

 protected:
  // For a client that answers by itself, without an executor.
  NodeActions() = default;

 private:
  std::shared_ptr<NodeExecutor> executor_;
  std::string backend_address_;
  DeploymentMetadata deployment_;
  runtime::Duration user_timeout_{};
  runtime::RuntimePtr runtime_;
};

class UnavailableNodeActions final : public NodeActions {
 public:
  UnavailableNodeActions() = default;

  runtime::Future<NodeActionOutcome> execute(ExecuteRequest request, LogLineSender log_line_sender,
                                             SourceMapLookup source_map_lookup) override;
  runtime::Future<NodeAnalyzeResult> analyze(AnalyzeRequest request,
                                             SourceMaps source_maps) override;
  runtime::Future<NodeBuildDepsResult> build_deps(BuildDepsRequest request) override;
};

}  // namespace quorva::node_executor

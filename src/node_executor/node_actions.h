#pragma once
// The client of the local Node.js executor as function dispatch uses it: running one action,
// analysing the Node modules of a push and building a push's external dependency package.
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

#include "base/semver/semver.h"
#include "common/env_vars/environment_variables.h"
#include "common/errors/js_error.h"
#include "common/execution_context/execution_context.h"
#include "common/functions/http_action_route.h"
#include "common/runtime/bounded_channel.h"
#include "common/runtime/runtime.h"
#include "events/log_lines.h"
#include "model/modules/analyzed_module.h"
#include "model/source_packages/types.h"
#include "storage/storage.h"
#include "sync_types/module_path.h"
#include "sync_types/user_identity_attributes.h"
#include "udf/action_outcome.h"
#include "udf/syscall_trace.h"
#include "udf/validation.h"

namespace quorva::node_executor {

using EnvironmentVariables = std::map<common::env_vars::EnvVarName, common::env_vars::EnvVarValue>;
using LogLineSender = runtime::BoundedSender<events::log_lines::LogLine>;

// A package the executor downloads: where from, its storage key and the SHA-256 of its bytes.
struct PackageDownload {
  std::string url;
  storage::ObjectKey key;
  std::string sha256;
};

struct ExecuteRequest {
  udf::ValidatedPathAndArgs path_and_args;
  PackageDownload source_package;
  std::optional<PackageDownload> external_deps_package;
  model::source_packages::SourcePackageId source_package_id;
  std::optional<sync_types::UserIdentityAttributes> user_identity;
  // The Authorization header value of the caller's credential.
  std::optional<std::string> auth_header;
  EnvironmentVariables environment_variables;
  // Lets the running action call back into this server.
  std::string callback_token;
  std::optional<semver::Version> udf_server_version;
  common::execution_context::ExecutionContext context;
  std::optional<std::string> encoded_parent_trace;
};

struct NodeActionOutcome {
  udf::ActionResult result;
  udf::SyscallTrace syscall_trace;
  uint64_t memory_used_in_mb = 0;
  // Bytes sent out by the action's fetch requests.
  uint64_t fetch_egress_bytes = 0;
};

struct AnalyzeRequest {
  std::string source_package_url;
  std::optional<std::string> external_deps_package_url;
  EnvironmentVariables environment_variables;
};

using SourceMaps = std::map<sync_types::CanonicalizedModulePath, std::string>;
using NodeAnalyzedModules =
    std::map<sync_types::CanonicalizedModulePath, model::modules::AnalyzedModule>;
using NodeAnalyzeResult = std::variant<NodeAnalyzedModules, errors::JsError>;

// The external dependency package a build uploaded.
struct BuiltDependencies {
  storage::ObjectKey key;
  std::string sha256;
  uint64_t zipped_size_bytes = 0;
  uint64_t unzipped_size_bytes = 0;
  std::vector<common::functions::NodeDependency> dependencies;
};
using BuildDepsResult = std::variant<BuiltDependencies, errors::JsError>;

// Maps a module path to its source map, for the frames of a JavaScript error.
using SourceMapLookup =
    std::function<std::optional<std::string>(const sync_types::CanonicalizedModulePath&)>;

class NodeActions {
 public:
  virtual ~NodeActions() = default;

  // Runs the action, sending each console line into `log_sender` and dropping it when done.
  virtual runtime::Future<NodeActionOutcome> execute(ExecuteRequest request,
                                                     LogLineSender log_sender,
                                                     SourceMapLookup source_maps) = 0;
  virtual runtime::Future<NodeAnalyzeResult> analyze(AnalyzeRequest request,
                                                     SourceMaps source_maps) = 0;
  virtual runtime::Future<BuildDepsResult> build_deps(
      std::vector<common::functions::NodeDependency> dependencies, std::string upload_url) = 0;
  // Stops the local Node.js executor, without waiting; an executor without a process of its own
  // has nothing to stop.
  virtual void shutdown() {}
};

class UnavailableNodeActions final : public NodeActions {
 public:
  runtime::Future<NodeActionOutcome> execute(ExecuteRequest request, LogLineSender log_sender,
                                             SourceMapLookup source_maps) override;
  runtime::Future<NodeAnalyzeResult> analyze(AnalyzeRequest request,
                                             SourceMaps source_maps) override;
  runtime::Future<BuildDepsResult> build_deps(
      std::vector<common::functions::NodeDependency> dependencies, std::string upload_url) override;
};

}  // namespace quorva::node_executor

#pragma once
// The boundary between the server and its Node.js executor: one request (`ExecutorRequest`),
// written as the JSON body of one POST to the executor program's `/invoke`, answered by a streamed
// reply whose final result object is the `InvokeResponse`.
//
// Request JSON (members always in this order; optional members are written as null):
//   execute:    "type", "udfPath" {"canonicalizedPath", "function"}, "args" (JSON text),
//               "sourcePackage", "backendAddress", "timeoutSecs" (float seconds),
//               "backendCallbackToken", "authHeader", "userIdentity", "environmentVariables"
//               ([{"name", "value"}] sorted by name), "npmVersion", "executionContext",
//               "encodedParentTrace", "deployment" {"name", "region", "class"}
//   analyze:    "type", "sourcePackage", "environmentVariables"
//   build_deps: "type", "uploadUrl", "deps" ([{"package", "version"}] in the given order)
// A source package is {"uri", "key", "sha256", "bundled_source", "external_deps"}: the first three
// repeat the modules package, since the program names its cache directory after the top-level
// "key". A package is {"uri", "key", "sha256"} with the digest in URL-safe base64 without padding.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json/json.h"
#include "base/semver/semver.h"
#include "common/component_refs/function_paths.h"
#include "common/env_vars/environment_variables.h"
#include "common/execution_context/execution_context.h"
#include "common/functions/http_action_route.h"
#include "common/runtime/bounded_channel.h"
#include "common/runtime/runtime.h"
#include "common/types/deployment.h"
#include "common/types/object_key.h"
#include "events/log_lines.h"
#include "sync_types/serialized_args.h"
#include "sync_types/user_identity_attributes.h"
#include "value/sha256.h"

namespace quorva::node_executor {

using events::log_lines::LogLine;
// The sending end of an unbounded channel (`runtime::unbounded_channel<LogLine>()`): forwarding a
// line never waits.
using LogLineSender = runtime::BoundedSender<LogLine>;
using LogLineReceiver = runtime::BoundedReceiver<LogLine>;
using EnvironmentVariables = std::map<common::env_vars::EnvVarName, common::env_vars::EnvVarValue>;

// One ZIP archive the program downloads: where from, its storage key (a single path component,
// the name of its cache directory) and the SHA-256 of its bytes.
struct Package {
  std::string uri;
  common::types::ObjectKey key;
  value::Sha256Digest sha256;

  json::Value to_json() const;
};

// The code of one run or analysis: the pushed modules and, when the push has any, the external
// npm dependencies.
struct SourcePackage {
  Package bundled_source;
  std::optional<Package> external_deps;

  json::Value to_json() const;
};

// One action run as function dispatch asks for it.
struct ExecuteRequest {
  // Must name a function of the root component: Node actions exist nowhere else.
  common::components::ResolvedComponentFunctionPath path;
  // JSON text of the argument array, handed to the action unchanged.
  sync_types::SerializedArgs args;
  SourcePackage source_package;
  // The action callback token the program sends back on every callback.
  std::string callback_token;
  // The caller's "Authorization" header value, forwarded on callbacks.
  std::optional<std::string> auth_header;
  std::optional<sync_types::UserIdentityAttributes> user_identity;
  EnvironmentVariables environment_variables;
  std::optional<semver::Version> npm_version;
  common::execution_context::ExecutionContext context;
  std::optional<std::string> encoded_parent_trace;
};

// What the action sees when it asks for the deployment's metadata.
struct DeploymentMetadata {
  std::string name;
  std::optional<std::string> region;
  common::types::DeploymentClass deployment_class = common::types::DeploymentClass::S16;
};

// An execute request with what `NodeActions` adds to the caller's.
struct ExecuteActionRequest {
  ExecuteRequest request;
  // Base URL of this server, for the program's callbacks.
  std::string backend_address;
  // The action's own time limit inside the program.
  runtime::Duration timeout{};
  DeploymentMetadata deployment;
};

// Loading every module of a package and reporting what it exports.
struct AnalyzeRequest {
  SourcePackage source_package;
  EnvironmentVariables environment_variables;
};

// Installing the push's npm dependencies into one archive and putting it at `upload_url` (a
// "file:" or an HTTPS URL).
struct BuildDepsRequest {
  std::vector<common::functions::NodeDependency> deps;
  std::string upload_url;
};

struct ExecutorRequest {
  std::variant<ExecuteActionRequest, AnalyzeRequest, BuildDepsRequest> request;

  // The request body. Fails with "Condition failed: `path.component.is_root()`" for a function
  // outside the root component, and with the conversion error of a user identity that cannot be
  // written.
  json::Value to_json() const;
  // "execute", "analyze" or "build_deps".
  std::string_view type() const;
};

// The final result object of a reply (the log lines have gone to the caller's channel by then).
struct InvokeResponse {
  json::Value response;
  // A remote host's request id; the local executor never sets it.
  std::optional<std::string> aws_request_id;
};

// Runs requests in a Node.js executor program. `NodeActions` is its only caller.
class NodeExecutor {
 public:
  virtual ~NodeExecutor() = default;

  virtual runtime::Future<void> enable() = 0;
  // Runs one request. Every log line of the reply is sent on `log_line_sender`, in the order the
  // program wrote it, before this returns; the sender is released when it ends. A failure of the
  // user's code is a result object, not an error: errors are the machinery's.
  virtual runtime::Future<InvokeResponse> invoke(ExecutorRequest request,
                                                 LogLineSender log_line_sender) = 0;
  virtual void shutdown() = 0;
};

}  // namespace quorva::node_executor

#pragma once
// `ApplicationApi`: the one interface through which the HTTP layer (function calls, HTTP actions,
// file uploads and downloads) and the sync worker reach the running deployment. They hold it as a
// shared handle and never see `Application` itself; `ApplicationApiImpl` (application_api.h) is
// its implementation over a shared `Application`.
//
// Callers authenticate once with the credential they received and pass the identity to every
// later call; the interface remembers nothing between calls. Every operation may be called from
// any task, concurrently with every other.
//
// Function entries come in three families:
// - public (`execute_public_*`): only the client-facing callers `SyncWorker`, `HttpApi` and
//   `HttpEndpoint`; the function is an export of the root application;
// - admin (`execute_admin_*`): a component function path; only the instance admin and the system
//   reach a component other than the root;
// - `execute_any_function`: a component function path of a function of any kind, looked up in the
//   deployed modules and run as what it is; a function the caller may not see is answered as a
//   `FunctionError` "Could not find function for ...", not as an error.
//
// The host argument (the deployment host a request was addressed to) is accepted and never read:
// one process serves one deployment. Likewise the request id and origin of the file operations.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "application/function_log/redaction.h"
#include "common/component_refs/function_paths.h"
#include "common/components/component_id.h"
#include "common/execution_context/request_context.h"
#include "common/execution_context/request_id.h"
#include "common/functions/function_caller.h"
#include "common/identity/identity.h"
#include "common/runtime/runtime.h"
#include "common/types/repeatable_timestamp.h"
#include "file_storage/file_stream.h"
#include "model/file_storage/types.h"
#include "model/session_requests/types.h"
#include "storage/storage.h"
#include "sync_types/client_messages.h"
#include "sync_types/serialized_args.h"
#include "sync_types/timestamp.h"
#include "udf/http_action.h"
#include "value/document_id.h"
#include "value/json_packed_value.h"
#include "value/sha256.h"

namespace quorva::common::http {
struct ResolvedHostname;
}

// The client-facing answers of the run roads (declared with `Application`).
namespace quorva::application {
struct RedactedQueryReturn;
struct RedactedMutationReturn;
struct RedactedMutationError;
struct RedactedActionReturn;
struct RedactedActionError;
}  // namespace quorva::application

namespace quorva::application::api {

class SubscriptionClient;  // subscriptions.h

using common::components::CanonicalizedComponentFunctionPath;
using common::components::ComponentId;
using common::components::ExportPath;
using common::execution_context::RequestContext;
using common::execution_context::RequestId;
using common::functions::FunctionCaller;
using common::http::ResolvedHostname;
using common::identity::Identity;

// The snapshot a query reads: the database's newest for reads, or a given timestamp.
struct QueryTimestamp {
  std::optional<sync_types::Timestamp> at;  // none: latest

  static QueryTimestamp latest() { return {}; }
  static QueryTimestamp at_ts(sync_types::Timestamp ts) { return {ts}; }
};

// What `execute_any_function` answers for a run that returned.
struct FunctionReturn {
  value::JsonPackedValue<value::QuorvaValue> value;
  function_log::RedactedLogLines log_lines;
};
// ... and for a run that failed with a developer error, or a function the caller may not see.
struct FunctionError {
  function_log::RedactedJsError error;
  function_log::RedactedLogLines log_lines;
};
using FunctionOutcome = std::variant<FunctionReturn, FunctionError>;

using MutationOutcome = std::variant<RedactedMutationReturn, RedactedMutationError>;
using ActionOutcome = std::variant<RedactedActionReturn, RedactedActionError>;

class ApplicationApi {
 public:
  virtual ~ApplicationApi() = default;

  // No token: the unknown identity. An admin key: the instance admin or the system, or
  // "BadAdminKey"; with acting-user attributes, an admin acting as that user (a key that yields
  // the system fails with "Admin identity returned from check_admin_key was not an admin."). A
  // user token: the identity its provider vouches for, or the validation error.
  virtual runtime::Future<Identity> authenticate(const ResolvedHostname& host,
                                                 RequestContext request,
                                                 sync_types::AuthenticationToken token) = 0;

  // `run_reason`: why a subscription re-runs the query; absent is passed on as 0.
  virtual runtime::Future<RedactedQueryReturn> execute_public_query(
      const ResolvedHostname& host, RequestContext request, Identity identity, ExportPath path,
      sync_types::SerializedArgs args, FunctionCaller caller, QueryTimestamp ts,
      std::optional<std::string> journal, std::optional<uint8_t> run_reason) = 0;
  virtual runtime::Future<RedactedQueryReturn> execute_admin_query(
      const ResolvedHostname& host, RequestContext request, Identity identity,
      CanonicalizedComponentFunctionPath path, sync_types::SerializedArgs args,
      FunctionCaller caller, QueryTimestamp ts, std::optional<std::string> journal,
      std::optional<uint8_t> run_reason) = 0;

  virtual runtime::Future<MutationOutcome> execute_public_mutation(
      const ResolvedHostname& host, RequestContext request, Identity identity, ExportPath path,
      sync_types::SerializedArgs args, FunctionCaller caller,
      std::optional<model::session_requests::types::SessionRequestIdentifier> mutation_identifier,
      std::optional<uint64_t> mutation_queue_length) = 0;
  virtual runtime::Future<MutationOutcome> execute_admin_mutation(
      const ResolvedHostname& host, RequestContext request, Identity identity,
      CanonicalizedComponentFunctionPath path, sync_types::SerializedArgs args,
      FunctionCaller caller,
      std::optional<model::session_requests::types::SessionRequestIdentifier> mutation_identifier,
      std::optional<uint64_t> mutation_queue_length) = 0;

  virtual runtime::Future<ActionOutcome> execute_public_action(const ResolvedHostname& host,
                                                               RequestContext request,
                                                               Identity identity, ExportPath path,
                                                               sync_types::SerializedArgs args,
                                                               FunctionCaller caller) = 0;
  virtual runtime::Future<ActionOutcome> execute_admin_action(
      const ResolvedHostname& host, RequestContext request, Identity identity,
      CanonicalizedComponentFunctionPath path, sync_types::SerializedArgs args,
      FunctionCaller caller) = 0;

  // The response goes out through `response_streamer`. No caller or identity check.
  virtual runtime::Future<void> execute_http_action(
      const ResolvedHostname& host, RequestContext request, udf::HttpActionRequest http_request,
      Identity identity, FunctionCaller caller,
      udf::HttpActionResponseStreamer response_streamer) = 0;

  // Missing component, module or function, a module without analysis, and a system module for
  // a caller who is neither admin nor system are errors ("ModuleNotFound", "FunctionNotFound",
  // "SystemIdentityRequired"); an HTTP action or a function the caller may not see succeeds
  // with a `FunctionError`.
  virtual runtime::Future<FunctionOutcome> execute_any_function(
      const ResolvedHostname& host, RequestContext request, Identity identity,
      CanonicalizedComponentFunctionPath path, sync_types::SerializedArgs args,
      FunctionCaller caller) = 0;

  // The database's current timestamp for reads. Never fails.
  virtual runtime::Future<common::types::RepeatableTimestamp> latest_timestamp(
      const ResolvedHostname& host, RequestId request_id) = 0;

  // ---- files

  // The component an upload token was issued for, checked against the runtime's clock and
  // `validity` (the upload endpoint passes 3600 s); the key broker's error otherwise.
  virtual runtime::Future<ComponentId> check_store_file_authorization(
      const ResolvedHostname& host, RequestId request_id, std::string token,
      runtime::Duration validity) = 0;
  // Refused while the deployment is paused ("BackendIsNotRunning"); a digest other than
  // `expected_sha256` fails with "Sha256Mismatch" and records nothing. The new file's id; its
  // text form is the storage id clients use.
  virtual runtime::Future<value::DeveloperDocumentId> store_file(
      const ResolvedHostname& host, RequestId request_id, std::string origin, ComponentId component,
      std::optional<uint64_t> content_length, std::optional<std::string> content_type,
      std::optional<value::Sha256Digest> expected_sha256, storage::ByteStreamPtr body) = 0;
  // A download of one byte range: its content range (none for an empty file), its length and
  // the file's content type. An unknown file or component fails with NotFound "FileNotFound".
  // When the stream has delivered its last byte, one storage bandwidth event reaches the log
  // manager.
  virtual runtime::Future<file_storage::FileStream> get_file_range(
      const ResolvedHostname& host, RequestId request_id, std::string origin, ComponentId component,
      model::file_storage::types::FileStorageId storage_id, file_storage::FileRange range) = 0;
  virtual runtime::Future<file_storage::FileStream> get_file(
      const ResolvedHostname& host, RequestId request_id, std::string origin, ComponentId component,
      model::file_storage::types::FileStorageId storage_id) = 0;

  // ---- subscriptions

  // A client through which sync sessions subscribe read-set tokens. Never waits.
  virtual std::unique_ptr<SubscriptionClient> subscription_client() = 0;
  // Always 0: the server serves one partition.
  virtual uint64_t partition_id() = 0;
};

using ApplicationApiPtr = std::shared_ptr<ApplicationApi>;

}  // namespace quorva::application::api

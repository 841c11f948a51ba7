#pragma once
// The routes through which an action running in the local Node.js process calls back into the
// server: its calls of queries, mutations and actions, file storage, scheduling, function handles,
// vector search and the audit log. Every route is a POST under "/api/actions" taking a JSON body
// (bodies: callback_args.h); the group carries MAX_BACKEND_RPC_REQUEST_SIZE as its body limit and,
// outside it, `action_callbacks_middleware`.
//
// Every callback carries the action callback token that the server issued to the running action
// ("Quorva-Action-Callback-Token"): it names the action's component and is valid for twice
// V8_ACTION_USER_TIMEOUT after issue. The caller's own credential travels unchanged in
// `Authorization`, and the headers below carry the calling action's execution context:
//
//   Quorva-Encoded-Parent-Trace               `traceparent` of the calling action (optional)
//   Quorva-Action-Function-Name               "module:function" of the calling action
//   Quorva-Request-Id                         request that started the action (else a fresh one)
//   Quorva-Execution-Id                       execution id of the action, a UUID (else fresh)
//   Quorva-Root-Request                       exactly "true" for a root run
//   Quorva-Parent-Scheduled-Job               public id of the job that started the action
//   Quorva-Parent-Scheduled-Job-Component-Id  that job's component (absent: the root)
//   Quorva-Request-Client-Ip / -User-Agent    the original client's, cut to 256 / 512 bytes
//
// A header value must be readable text (tab or bytes 32..126), else the callback fails with the
// header's own message. Token, header and component failures carry no error code: they are
// answered 500, which the Node process takes as transient. A function that throws is not a
// failure of the callback: it is answered 200 with the error form of `UdfResponse`.
//
// A callback that sends "format" is refused before the function runs, so a refused mutation
// has committed nothing.
#include <optional>
#include <string>
#include <utility>

#include "common/components/component_id.h"
#include "common/execution_context/execution_context.h"
#include "common/http/message.h"
#include "common/http/router.h"
#include "common/identity/identity.h"
#include "common/runtime/runtime.h"
#include "local_backend/app_state.h"

namespace quorva::local_backend {

inline constexpr std::string_view kActionCallbackTokenHeader = "Quorva-Action-Callback-Token";
inline constexpr std::string_view kEncodedParentTraceHeader = "Quorva-Encoded-Parent-Trace";
inline constexpr std::string_view kActionFunctionNameHeader = "Quorva-Action-Function-Name";
inline constexpr std::string_view kRequestIdHeader = "Quorva-Request-Id";
inline constexpr std::string_view kExecutionIdHeader = "Quorva-Execution-Id";
inline constexpr std::string_view kRootRequestHeader = "Quorva-Root-Request";
inline constexpr std::string_view kParentScheduledJobHeader = "Quorva-Parent-Scheduled-Job";
inline constexpr std::string_view kParentScheduledJobComponentIdHeader =
    "Quorva-Parent-Scheduled-Job-Component-Id";
inline constexpr std::string_view kRequestClientIpHeader = "Quorva-Request-Client-Ip";
inline constexpr std::string_view kRequestClientUserAgentHeader =
    "Quorva-Request-Client-User-Agent";

// The checked callback token: when it was issued and the component it names.
struct ActionTokenCheck {
  runtime::UnixTimestamp issued;
  common::components::ComponentId component_id;
};

// Throws "Missing callback token - is the call from actions?", "Callback token must be an ASCII
// string", or the key broker's refusal (undecodable, no issue time, "Action callback token
// expired").
ActionTokenCheck check_actions_token(const LocalAppState& state,
                                     const common::http::Request& request);

// The parent trace header's text (the empty text included); none when absent. Throws
// "Quorva-Encoded-Parent-Trace must be a string" for unreadable text.
std::optional<std::string> get_encoded_span(const common::http::Request& request);

// Who the calling action runs as and its component. The credential's refusal comes first, then
// the token's, then the authentication's; a token whose component is not in the component tree
// fails with "Component {} not found".
struct ExtractActionIdentity {
  common::identity::Identity identity;
  common::components::ComponentId component_id;

  static runtime::Future<ExtractActionIdentity> extract(const common::http::Request& request,
                                                        const LocalAppState& state);
};

// The calling action's execution context, from the headers above in their order; the first
// unreadable or unparsable one fails the callback. The component header is checked even without
// a job header (and then unused).
struct ExtractExecutionContext {
  common::execution_context::ExecutionContext value;

  static ExtractExecutionContext extract(const common::http::Request& request,
                                         runtime::Runtime& rt);
};

// The calling action's path as sent, unparsed.
struct ExtractActionName {
  std::optional<std::string> value;

  static ExtractActionName extract(const common::http::Request& request);
};

// Checks the token and the trace header of every callback before its handler runs, then runs it
// under a root span continuing the calling action's trace (no span without a decodable one).
common::http::Middleware action_callbacks_middleware(LocalAppState state);

// The handlers, over a copy of the state.
using CallbackHandler = runtime::Future<common::http::Response> (*)(LocalAppState,
                                                                    common::http::Request&);
runtime::Future<common::http::Response> internal_query_post(LocalAppState state,
                                                            common::http::Request& request);
runtime::Future<common::http::Response> internal_mutation_post(LocalAppState state,
                                                               common::http::Request& request);
runtime::Future<common::http::Response> internal_action_post(LocalAppState state,
                                                             common::http::Request& request);
runtime::Future<common::http::Response> schedule_job(LocalAppState state,
                                                     common::http::Request& request);
runtime::Future<common::http::Response> cancel_developer_job(LocalAppState state,
                                                             common::http::Request& request);
runtime::Future<common::http::Response> create_function_handle(LocalAppState state,
                                                               common::http::Request& request);
runtime::Future<common::http::Response> storage_generate_upload_url(LocalAppState state,
                                                                    common::http::Request& request);
runtime::Future<common::http::Response> storage_get_url(LocalAppState state,
                                                        common::http::Request& request);
runtime::Future<common::http::Response> storage_get_metadata(LocalAppState state,
                                                             common::http::Request& request);
runtime::Future<common::http::Response> storage_delete(LocalAppState state,
                                                       common::http::Request& request);
runtime::Future<common::http::Response> audit_log(LocalAppState state,
                                                  common::http::Request& request);
runtime::Future<common::http::Response> vector_search(LocalAppState state,
                                                      common::http::Request& request);

// The callback routes, relative to "/api/actions", without the group's limit and middleware
// (the main router adds both).
common::http::Router action_callbacks_router(LocalAppState state);

}  // namespace quorva::local_backend

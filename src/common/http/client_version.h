#pragma once
// The client library and version that sent a request, and the request's id, read from the
// request head; and the middleware that warns outdated clients and refuses unsupported ones.
//
// Headers: `quorva-client` ("{client_name}-{semver}"), `quorva-request-id`. Without the first,
// the route's `client_version` path parameter (a bare semantic version) is read; without either
// the version is `ClientVersion::unknown()`. Header values with bytes outside tab and visible
// ASCII count as absent. A missing or unreadable request id is replaced by a fresh one, written
// into the request's headers so that every later reader sees the same id.
//
// Outdated clients get `x-quorva-deprecation-state` ("UpgradeRequired" or "Unsupported") and
// `x-quorva-deprecation-message` (the message on one line) on their response; unsupported ones
// are answered 400 "ClientVersionUnsupported" without reaching the handler.
#include <optional>
#include <string_view>

#include "common/execution_context/request_id.h"
#include "common/http/message.h"
#include "common/http/router.h"
#include "common/version/client_version.h"

namespace quorva::common::http {

inline constexpr std::string_view kQuorvaClientHeader = "quorva-client";
inline constexpr std::string_view kQuorvaRequestIdHeader = "quorva-request-id";
inline constexpr std::string_view kDeprecationStateHeader = "x-quorva-deprecation-state";
inline constexpr std::string_view kDeprecationMessageHeader = "x-quorva-deprecation-message";

// Whether every byte is a horizontal tab or visible ASCII (32 to 126): the header values this
// layer reads and logs.
bool is_visible_ascii(std::string_view value);

// The request id (see the file comment). Never fails in practice.
execution_context::RequestId request_id_from_req_parts(Request& request, runtime::Runtime& rt);
// The client version, or throws: the parse failure of a dash-less header value, or BadRequest
// "InvalidVersion" "Failed to parse client version: {}" for a path parameter that is no version.
version::ClientVersion client_version_from_req_parts(const Request& request);

// The extractors: a failure is thrown as BadRequest "InvalidRequestId" / "InvalidClientVersion"
// with the failure's text as message. The client version is also set as the tag
// `quorva_client_version` on the error-reporting scope of the request.
struct ExtractRequestId {
  execution_context::RequestId value;
  static ExtractRequestId extract(Request& request, runtime::Runtime& rt);
};
struct ExtractClientVersion {
  version::ClientVersion value;
  static ExtractClientVersion extract(const Request& request);
};

// The middleware over a service's routes (see the file comment).
runtime::Future<Response> client_version_state_middleware(Request& request, const Handler& next);
// The same layer in two steps, for a layer that folds it with others. The answer to an
// unsupported client, which then reaches no handler; none for any other client.
std::optional<Response> client_version_refusal(const version::ClientVersion& version,
                                               const version::ClientVersionState& state);
// Marks the answer to an outdated client with its deprecation state and message (the answer to
// a supported one is left as it is). Throws when the message cannot be a header value.
void mark_client_version_state(const version::ClientVersionState& state, Response& res);

}  // namespace quorva::common::http

#pragma once
// The routing of HTTP action requests through the component tree, and the task that carries a
// running HTTP action's response parts to the client.
//
// Routing walks down from the root one component at a time. At each level the component's
// router module ("http.js") may answer an exact route at once; otherwise its best prefix route
// and the definition's HTTP mounts compete, the one that leaves the shortest rest of the path
// winning (between equal rests the later one, mounts being examined after the module's own
// route and in ascending order of mount path). A mount hands the rest of the path, as "/" and
// the rest, to the child component it names, where the walk goes on. When nothing matches, a
// component with a router module answers the whole path itself (normally with its own 404).
//
// The app definition's HTTP prefix, when set, is cut from the path its router module sees; a
// path outside the prefix never reaches the root module (mounts still see the whole path).
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "application/application_function_runner/application_function_runner.h"
#include "common/runtime/runtime.h"
#include "udf/http_action.h"
#include "value/sha256.h"

namespace quorva::database {
class Transaction;
}

namespace quorva::application::application_function_runner {

// The text body of the answer to a request that no component routes (status 404, plain text).
inline constexpr std::string_view kHttpActionsDisabledMessage =
    "This Quorva deployment does not have HTTP actions enabled.";

// Routes `head` through the components of `tx`; none when no component on the way has routes.
// Fails with "Expected routable HTTP method, got {}" (TRACE, CONNECT, non-standard methods;
// HEAD routes as GET), "Component path not found", BadRequest "InvalidReference" ("Component
// definition {} not found") for a missing child definition, and, as internal errors, "Missing
// analyze result for http module", "Missing http routes", "Invalid reference in component
// definition: {}" and "Condition failed: `attributes.is_empty()`".
runtime::Future<std::optional<HttpActionRouting>> route_http_action(
    database::Transaction& tx, const udf::HttpActionRequestHead& head);

// What reached the client's streamer: the status of the head (none when no head came) and the
// SHA-256 digest of the body chunks handed to it (those dropped for a vanished client included).
struct ForwardedHttpResponse {
  std::optional<uint16_t> status;
  value::Sha256Digest body_digest;
};

// Carries parts, in order, from `parts` to `client` until every sender of `parts` is gone and
// nothing is left. A client that goes away is no error: from then on sends into `parts` are
// refused (so the running code learns of it), and what is still queued is taken out and dropped.
// A part `client` refuses (a body before the head, a second head) ends the task with that error.
// Between a queued part and a vanished client, both ready, `rng` picks which is seen first.
runtime::Future<ForwardedHttpResponse> forward_http_action_stream(
    udf::HttpResponseReceiver parts, udf::HttpActionResponseStreamer client,
    std::unique_ptr<runtime::Rng> rng);

}  // namespace quorva::application::application_function_runner

#pragma once
// Settling the promise of a finished host operation of a query or mutation.
//
// Only failures the developer's code caused reach the script: a `JsException` is raised as its
// TypeError or DOMException; a deterministic user error (BadRequest, Conflict, Unauthenticated,
// AuthUpdateFailed, Forbidden, PaginationLimit) rejects with an `Error` of its user-facing
// message, carrying the thrown `QuorvaError`'s data as "data" when the error holds a `JsError`
// with custom data (a nested call's thrown error). Any other failure leaves the promise
// unsettled and comes back to the caller, which ends the run with it as a system error.
#include <v8.h>

#include <optional>

#include "base/error/error.h"

namespace quorva::isolate {

// None once the promise is settled; otherwise the error that must end the run.
std::optional<errors::Error> resolve_promise(v8::Isolate* isolate, v8::Local<v8::Context> context,
                                             v8::Local<v8::Promise::Resolver> resolver,
                                             errors::Error error);

// The same for actions, whose host work runs apart from the script: every error settles the
// promise. One that is not the developer's is reported first and reaches the script as an
// `Error` of its user-facing message (the internal-error text). None once settled; an error only
// when V8 refuses the rejection.
std::optional<errors::Error> resolve_promise_allow_all_errors(
    v8::Isolate* isolate, v8::Local<v8::Context> context,
    v8::Local<v8::Promise::Resolver> resolver, errors::Error error);

}  // namespace quorva::isolate

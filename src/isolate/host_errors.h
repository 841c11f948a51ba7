#pragma once
// How failures cross between the host and the script while a request runs.
//
// Every host call (syscalls, ops, the dynamic-import callback) hands its failure to
// `handle_syscall_or_op_error`, which decides by the error's kind what the script sees:
//   - an `UncatchableDeveloperError` ends the request with its `JsError` (a context-level
//     termination); the script cannot catch it;
//   - a `JsException` is thrown as the `TypeError` or `DOMException` it stands for;
//   - a deterministic user error (BadRequest, Conflict, Unauthenticated, AuthUpdateFailed,
//     Forbidden, PaginationLimit) is thrown as an `Error` with its user-facing message;
//   - anything else ends the request as a system error (an isolate-level termination) while the
//     script sees only "Quorva encountered an internal error".
// `reject_with_error` applies the same rule to a promise that host work settles later.
//
// The promise-reject callback keeps the current context's table of rejections still without a
// handler; the run loops fail the request with one of them.
#include <v8.h>

#include <optional>
#include <string>
#include <string_view>

#include "base/error/error.h"
#include "common/errors/js_error.h"

namespace quorva::isolate {

// Where refusals that actions lift point users: the documentation on actions.
inline constexpr std::string_view kActionsDocsUrl = "https://docs.quorva.dev/functions/actions";
// The advice that closes a "Not implemented: {} for {}." error, with its full stop.
inline constexpr std::string_view kNotImplementedHint =
    "Consider calling an action defined in Node.js instead "
    "(https://docs.quorva.dev/functions/actions).";

// A developer error that ends the function run without script code being able to catch it.
class UncatchableDeveloperError final : public errors::ErrorObjectBase<UncatchableDeveloperError> {
 public:
  explicit UncatchableDeveloperError(errors::JsError js_error) : js_error(std::move(js_error)) {}
  std::string display() const override { return "UncatchableDeveloperError"; }
  std::string debug_string() const {
    return "UncatchableDeveloperError { js_error: " + js_error.display() + " }";
  }
  errors::JsError js_error;
};

// An exception to raise in the script: a `TypeError`, or a `DOMException` of the given name.
class JsException final : public errors::ErrorObjectBase<JsException> {
 public:
  enum class Kind : uint8_t { TypeError, DOMException };
  static JsException type_error(std::string message) {
    return JsException(Kind::TypeError, std::move(message), "TypeError");
  }
  static JsException dom_exception(std::string message, std::string name) {
    return JsException(Kind::DOMException, std::move(message), std::move(name));
  }
  std::string display() const override { return name + ": " + message; }
  // The exception object (the runtime's `DOMException` class for the second kind); throws when it
  // cannot be made.
  v8::Local<v8::Value> to_v8(v8::Isolate* isolate, v8::Local<v8::Context> context) const;

  Kind kind;
  std::string message;
  std::string name;

 private:
  JsException(Kind k, std::string m, std::string n)
      : kind(k), message(std::move(m)), name(std::move(n)) {}
};

// The text a script sees in place of an internal error.
inline constexpr std::string_view kInternalErrorMessage = "Quorva encountered an internal error";

// Leaves one pending exception in the current context (or terminates): see the file comment.
// The caller returns from its V8 callback right after.
void handle_syscall_or_op_error(v8::Isolate* isolate, errors::Error error);

// Settles `resolver` for a failed host operation by the same rule: rejected with the
// `JsException` or the user-facing `Error`, or the request terminated (and the promise rejected
// with the internal-error text).
void reject_with_error(v8::Isolate* isolate, v8::Local<v8::Context> context,
                       v8::Local<v8::Promise::Resolver> resolver, errors::Error error);

// The error of a syscall or op argument that cannot be used: BadRequest "InvalidArgument" with
// "Invalid argument `{argument}` for `{call}`: {cause}" when the cause concerns one argument,
// else "Invalid arguments for `{call}`: {cause}". `call` is the script-facing name ("db.get",
// "fetch").
errors::Error argument_error(std::optional<std::string_view> argument, std::string_view call,
                             std::string_view cause);

// Throws a script `TypeError` with `message`.
void throw_type_error(v8::Isolate* isolate, std::string_view message);

// The request scope's promise-reject callback (records and forgets rejections of the current
// context) and the one registered between requests, which ignores every event.
void promise_reject_callback(v8::PromiseRejectMessage message);
void noop_promise_reject_callback(v8::PromiseRejectMessage message);

// A V8 string of UTF-8 text; an empty text gives the empty string. Throws for a text V8 cannot
// hold.
v8::Local<v8::String> v8_string(v8::Isolate* isolate, std::string_view text);

}  // namespace quorva::isolate

#include "isolate/environment/udf/promise.h"

#include "common/errors/js_error.h"
#include "common/errors/report.h"
#include "errors/error_chain.h"
#include "isolate/convert.h"
#include "isolate/host_errors.h"
#include "value/value_json.h"

namespace quorva::isolate {

std::optional<errors::Error> resolve_promise(v8::Isolate* isolate, v8::Local<v8::Context> context,
                                             v8::Local<v8::Promise::Resolver> resolver,
                                             errors::Error error) {
  if (const auto* exception = error.find<JsException>()) {
    try {
      if (resolver->Reject(context, exception->to_v8(isolate, context)).IsNothing()) {
      }
      return std::nullopt;
    } catch (...) {
      error = errors::current_exception_as_error();
    }
  }
  if (!errors::is_deterministic_user_error(error)) return error;
  v8::Local<v8::Value> rejection =
      v8::Exception::Error(v8_string(isolate, errors::user_facing_message(error)));
  if (const auto* js = error.find<errors::JsError>(); js != nullptr && js->custom_data) {
    v8::Local<v8::Object> object;
    if (!rejection->ToObject(context).ToLocal(&object)) {
      return errors::Error("Failed to convert error to object");
    }
    try {
      v8::Local<v8::Value> data = to_v8(context, value::to_internal_json(*js->custom_data));
      if (object->Set(context, v8_string(isolate, "data"), data).IsNothing()) {
        return errors::Error("Failed to convert error to object");
      }
    } catch (...) {
      return errors::current_exception_as_error();
    }
  }
  if (resolver->Reject(context, rejection).IsNothing()) {
  }
  return std::nullopt;
}

std::optional<errors::Error> resolve_promise_allow_all_errors(
    v8::Isolate* isolate, v8::Local<v8::Context> context,
    v8::Local<v8::Promise::Resolver> resolver, errors::Error error) {
  std::optional<errors::Error> system = resolve_promise(isolate, context, resolver, std::move(error));
  if (!system) return std::nullopt;
  errors::report_error_sync(*system);
  v8::Local<v8::Value> rejection =
      v8::Exception::Error(v8_string(isolate, errors::user_facing_message(*system)));
  if (resolver->Reject(context, rejection).IsNothing()) {
    return errors::Error("Failed to reject a promise");
  }
  return std::nullopt;
}

}  // namespace quorva::isolate

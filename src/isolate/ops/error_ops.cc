// "error/stack" (the text of every script error's `stack`) and "throwUncatchableDeveloperError".
#include <fmt/format.h>

#include "common/errors/frame_data.h"
#include "common/errors/frame_data_v8.h"
#include "common/errors/js_error.h"
#include "common/errors/report.h"
#include "isolate/execution_scope.h"
#include "isolate/host_errors.h"
#include "isolate/ops/op_table.h"

namespace quorva::isolate::ops {

errors::JsError js_error_of(const OpCall& call, std::string message,
                            std::vector<errors::FrameData> frames) {
  ExecutionScope scope(call.isolate, call.context, &call.state().js_environment());
  return errors::JsError::from_frames(
      std::move(message), std::move(frames),
      [&](const url::Url& u) { return scope.lookup_source_map(u); });
}

namespace {

std::string to_text(v8::Isolate* isolate, v8::Local<v8::Value> value) {
  v8::String::Utf8Value text(isolate, value);
  return *text == nullptr ? std::string() : std::string(*text, static_cast<size_t>(text.length()));
}

// The frames of the script's current stack, read back from the `__frameData` that the runtime's
// `Error.prepareStackTrace` leaves on a new error.
std::vector<errors::FrameData> current_frames(const OpCall& call) {
  v8::TryCatch try_catch(call.isolate);
  v8::Local<v8::Object> error =
      v8::Exception::Error(v8::String::Empty(call.isolate)).As<v8::Object>();
  v8::Local<v8::Value> ignored;
  if (!error->Get(call.context, v8_string(call.isolate, "stack")).ToLocal(&ignored)) {
    throw errors::Error("Error.stack threw");
  }
  v8::Local<v8::Value> data;
  if (!error->Get(call.context, v8_string(call.isolate, "__frameData")).ToLocal(&data)) {
    throw errors::Error("Error.__frameData threw");
  }
  if (!data->IsString()) throw errors::Error("Error.__frameData was not a string");
  return errors::frames_from_json(to_text(call.isolate, data));
}

}  // namespace

void op_error_stack(const OpCall& call) {
  constexpr std::string_view kName = "op_error_stack";
  std::vector<errors::FrameData> frames;
  try {
    if (!call.arg(1)->IsArray()) throw errors::Error("invalid type: expected a sequence");
    frames = errors::frames_from_v8(call.context, call.arg(1));
  } catch (const errors::Error& e) {
    throw invalid_argument(kName, 1, e.display());
  }
  errors::JsError error = js_error_of(call, std::string(), std::move(frames));
  call.set_result(
      v8_string(call.isolate, error.frames ? error.frames->to_string() : std::string()));
}

void throw_uncatchable_developer_error(const OpCall& call, std::string message) {
  std::vector<errors::FrameData> frames;
  try {
    frames = current_frames(call);
  } catch (...) {
    errors::Error e = errors::current_exception_as_error();
    errors::report_error_sync(e);
  }
  errors::JsError js_error = js_error_of(call, message, std::move(frames));
  errors::Error report(fmt::format("UncatchableDeveloperError: {}", message));
  errors::report_error_sync(report);
  throw errors::Error(UncatchableDeveloperError(std::move(js_error)));
}

void throw_not_implemented(const OpCall& call, std::string_view method,
                           std::string_view class_name) {
  throw_uncatchable_developer_error(
      call, fmt::format("Not implemented: {} for {}. {}", method, class_name, kNotImplementedHint));
}

void op_throw_uncatchable_developer_error(const OpCall& call) {
  throw_uncatchable_developer_error(call,
                                    string_arg(call, "op_throw_uncatchable_developer_error", 1));
}

}  // namespace quorva::isolate::ops

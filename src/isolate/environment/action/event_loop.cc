#include "base/error/error.h"
#include "isolate/environment/action/action_environment.h"

namespace quorva::isolate::action {

template <typename T>
runtime::Future<std::optional<errors::JsError>> run_inner(v8::Isolate*, v8::Local<v8::Context>,
                                                          ExecutionScope&, ExecutionHandle&,
                                                          v8::Local<v8::Function>,
                                                          std::vector<v8::Local<v8::Value>>,
                                                          std::shared_ptr<runtime::AsyncEvent>,
                                                          EventLoopHandlers<T>) {
  throw errors::Error("run_inner is not built yet");
  co_return std::nullopt;
}

template runtime::Future<std::optional<errors::JsError>> run_inner<ActionItem>(
    v8::Isolate*, v8::Local<v8::Context>, ExecutionScope&, ExecutionHandle&,
    v8::Local<v8::Function>, std::vector<v8::Local<v8::Value>>,
    std::shared_ptr<runtime::AsyncEvent>, EventLoopHandlers<ActionItem>);
template runtime::Future<std::optional<errors::JsError>> run_inner<udf::HttpActionResponsePart>(
    v8::Isolate*, v8::Local<v8::Context>, ExecutionScope&, ExecutionHandle&,
    v8::Local<v8::Function>, std::vector<v8::Local<v8::Value>>,
    std::shared_ptr<runtime::AsyncEvent>, EventLoopHandlers<udf::HttpActionResponsePart>);

}  // namespace quorva::isolate::action

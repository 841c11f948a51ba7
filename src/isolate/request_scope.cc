#include "isolate/request_scope.h"

// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <array>
#include <map>

#include "errors/error_metadata.h"
#include "isolate/execution_scope.h"
#include "isolate/host_errors.h"
#include "isolate/isolate.h"

namespace quorva::isolate {

namespace request_scope_detail {

namespace {

OpenScopes& open_scopes(v8::Isolate* isolate) {
  IsolateSlots& slots = detail::slots_of(isolate);
  if (OpenScopes* open = slots.get<OpenScopes>()) return *open;
  slots.set(OpenScopes{});
  return *slots.get<OpenScopes>();
}

void register_callbacks(v8::Isolate* isolate, bool allow_dynamic_imports) {
  isolate->SetPromiseRejectCallback(promise_reject_callback);
  isolate->SetHostImportModuleDynamicallyCallback(
      allow_dynamic_imports ? dynamic_import_callback : error_dynamic_import_callback);
}

// The four templates of one environment's callbacks, made once per isolate.
struct HostFunctionTemplates {
  std::map<const HostCallbacks*, std::array<v8::Global<v8::FunctionTemplate>, 4>> by_environment;
};

}  // namespace

void enter(v8::Isolate* isolate, bool allow_dynamic_imports) {
  open_scopes(isolate).allow_dynamic_imports.push_back(allow_dynamic_imports);
  register_callbacks(isolate, allow_dynamic_imports);
}

void leave(v8::Isolate* isolate, v8::Local<v8::Context> context) {
  remove_context_slot<ModuleMap>(context);
  remove_context_slot<PendingUnhandledPromiseRejections>(context);
  remove_context_slot<PendingDynamicImports>(context);
  std::vector<bool>& open = open_scopes(isolate).allow_dynamic_imports;
  if (!open.empty()) open.pop_back();
  if (!open.empty()) {
    // A nested scope ended: the caller's context is prepared still.
    register_callbacks(isolate, open.back());
    return;
  }
  isolate->SetPromiseRejectCallback(noop_promise_reject_callback);
  isolate->SetHostImportModuleDynamicallyCallback(error_dynamic_import_callback);
}

void store_records(v8::Local<v8::Context> context, ModuleMap module_map,
                   bool allow_dynamic_imports) {
  QUORVA_CHECK(set_context_slot(context, std::move(module_map)), "ModuleMap slot already set");
  QUORVA_CHECK(set_context_slot(context, PendingUnhandledPromiseRejections()),
               "PendingUnhandledPromiseRejections slot already set");
  QUORVA_CHECK(set_context_slot(context, PendingDynamicImports(allow_dynamic_imports)),
               "PendingDynamicImports slot already set");
}

void install_host_functions(v8::Isolate* isolate, v8::Local<v8::Context> context,
                            const HostCallbacks& callbacks) {
  IsolateSlots& slots = detail::slots_of(isolate);
  if (slots.get<HostFunctionTemplates>() == nullptr) slots.set(HostFunctionTemplates{});
  auto& templates = slots.get<HostFunctionTemplates>()->by_environment[&callbacks];
  const v8::FunctionCallback in_order[] = {callbacks.syscall, callbacks.async_syscall, callbacks.op,
                                           callbacks.async_op};
  v8::Local<v8::Function> functions[4];
  for (size_t i = 0; i < 4; ++i) {
    if (templates[i].IsEmpty())
      templates[i].Reset(isolate, v8::FunctionTemplate::New(isolate, in_order[i]));
    if (!templates[i].Get(isolate)->GetFunction(context).ToLocal(&functions[i])) {
      throw errors::Error("Failed to retrieve function from FunctionTemplate");
    }
  }
  v8::Local<v8::Value> quorva;
  {
    v8::TryCatch try_catch(isolate);
    if (!context->Global()->Get(context, v8_string(isolate, "Quorva")).ToLocal(&quorva)) {
      throw errors::Error("Missing global.Quorva");
    }
  }
  if (!quorva->IsObject()) {
    throw errors::Error("invalid type: expected an object").context("Wrong type of global.Quorva");
  }
  v8::Local<v8::Object> target = quorva.As<v8::Object>();
  const char* names[] = {"syscall", "asyncSyscall", "op", "asyncOp"};
  // "syscall", "op", "asyncSyscall", "asyncOp": the order the properties are set in.
  for (size_t i : {0, 2, 1, 3}) {
    target->Set(context, v8_string(isolate, names[i]), functions[i]).FromMaybe(false);
  }
}

}  // namespace request_scope_detail

v8::MaybeLocal<v8::Promise> dynamic_import_callback(v8::Local<v8::Context> context,
                                                    v8::Local<v8::Data>,
                                                    v8::Local<v8::Value> resource_name,
                                                    v8::Local<v8::String> specifier,
                                                    v8::Local<v8::FixedArray>) {
  v8::Isolate* isolate = context->GetIsolate();
  v8::EscapableHandleScope scope(isolate);
  try {
    v8::Local<v8::Promise::Resolver> resolver;
    if (!v8::Promise::Resolver::New(context).ToLocal(&resolver)) {
      throw errors::Error("Failed to create v8::PromiseResolver");
    }
    if (!resource_name->IsString())
      throw errors::Error("invalid type: expected a string resource name");
    std::string referrer = *v8::String::Utf8Value(isolate, resource_name);
    std::string spec = *v8::String::Utf8Value(isolate, specifier);
    std::optional<url::Url> resolved;
    try {
      resolved.emplace(resolve_specifier(spec, url::Url::parse(referrer)));
    } catch (const errors::Error& e) {
      throw errors::Error(errors::ErrorMetadata::bad_request("InvalidImport", e.display()));
    }
    auto* imports = get_context_slot<PendingDynamicImports>(context);
    if (imports == nullptr) throw errors::Error("No PendingDynamicImports found");
    if (!imports->allowed())
      throw errors::Error("dynamic_import_callback registered without allow_dynamic_imports?");
    imports->push(resolved->href(), isolate, resolver);
    return scope.Escape(resolver->GetPromise());
  } catch (...) {
    handle_syscall_or_op_error(isolate, errors::current_exception_as_error());
    return {};
  }
}

}  // namespace quorva::isolate

#pragma once
// Module loading inside one request: how a module URL is checked, where its source comes from,
// how it is compiled (with or without a V8 code cache) and recorded in the context's `ModuleMap`
// with every module it imports, how it is instantiated and evaluated, and how an exception
// becomes the `JsError` the developer sees, its stack mapped through the modules' source maps.
//
// Module URLs are "quorva:/" followed by the module path ("quorva:/a/b.js"); system modules live
// under "quorva:/_system/". The same rules serve every script environment; an environment only
// decides where a user module's source comes from and which imports it refuses
// (`ModuleEnvironment`).
//
// Everything runs on the isolate's thread inside the request's handle scope, with the context
// entered. An `ExecutionScope` holds nothing of its own: the module map is the context's
// (`context_slots.h`), which a request scope stores when it opens.
//
// Outcomes: a `JsError` is what the developer's code did (a syntax error, a throw, a missing
// module in an action); any other thrown error is internal and aborts the request.
#include <v8.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error/error.h"
#include "base/sourcemap/sourcemap.h"
#include "base/url/url.h"
#include "common/bootstrap_model/components/definition/component_definition.h"
#include "common/errors/js_error.h"
#include "common/functions/udf_type.h"
#include "common/runtime/runtime.h"
#include "isolate/module_map.h"
#include "isolate/termination.h"
#include "sync_types/module_path.h"

namespace quorva::isolate {

// The source of a user module and its code-cache result.
struct UserModuleSource {
  V8ModuleSourcePtr source;
  ModuleCodeCacheResult code_cache;
};

// What module loading asks of the running request's environment.
class ModuleEnvironment {
 public:
  virtual ~ModuleEnvironment() = default;
  // The module at `module_path` (as written in the URL, after "quorva:/"; never under
  // "_system/"), or the environment's refusal / `ModuleNotFoundError`, thrown.
  virtual UserModuleSource lookup_user_module(std::string_view module_path) = 0;
  // The same for an environment that fetches sources with waiting (queries and mutations read
  // them in their transaction); by default the answer of `lookup_user_module`.
  virtual runtime::Future<UserModuleSource> lookup_user_module_async(std::string module_path) {
    co_return lookup_user_module(module_path);
  }
};

// A failure to resolve an import specifier (kept apart so that an action can show it to the
// developer without the importers' position prefixes).
class ModuleResolutionError final : public errors::ErrorObjectBase<ModuleResolutionError> {
 public:
  explicit ModuleResolutionError(std::string msg) : msg(std::move(msg)) {}
  std::string display() const override { return msg; }
  std::string msg;
};

// The import resolution rule: an absolute URL stands; otherwise the specifier must begin with
// "/", "./" or "../" and is joined onto `base`. Throws a `ModuleResolutionError`.
url::Url resolve_specifier(std::string_view specifier, const std::optional<url::Url>& base);

// The module URL of a canonical module path: "quorva:/{path}".
url::Url module_specifier_from_path(std::string_view module_path);

// A value, or the developer's error; internal errors are thrown.
template <typename T>
using JsOutcome = std::variant<T, errors::JsError>;

class ExecutionScope {
 public:
  // `environment` is the running request's (null when the context has no request state: user
  // modules then fail with "ContextState disappeared?").
  ExecutionScope(v8::Isolate* isolate, v8::Local<v8::Context> context,
                 ModuleEnvironment* environment)
      : isolate_(isolate), context_(context), environment_(environment) {}

  v8::Isolate* isolate() const { return isolate_; }
  v8::Local<v8::Context> context() const { return context_; }
  // The context's module map; a context without one is a broken invariant ("ModuleMap
  // disappeared?").
  ModuleMap& module_map() const;

  // Compiles the module at `url` and every module it imports (depth first, each recorded before
  // its imports, so cycles end), unless it is registered already: its id.
  ModuleId register_module(const url::Url& url);
  // The same, for an environment whose lookups wait (`lookup_user_module_async`). Runs on the
  // isolate's thread while no other request uses the isolate; the caller's handle scope and this
  // scope must outlive it.
  runtime::Future<ModuleId> register_module_async(url::Url url);
  // The source and code-cache result of `url`, after the URL checks.
  UserModuleSource lookup_source(const url::Url& url);
  runtime::Future<UserModuleSource> lookup_source_async(url::Url url);

  // Links and runs a registered module. An evaluated module succeeds at once; an errored one
  // fails with "Module {} is in errored state"; a top-level `await` is refused.
  void instantiate_and_eval_module(ModuleId id);
  // Registers, instantiates and evaluates one module (the deploy-time evaluations).
  v8::Local<v8::Module> eval_module(const url::Url& url);
  // The same for an action's module or one of its dynamic imports: a module that is not found
  // or an import that does not resolve is the developer's error, with that error's own message.
  JsOutcome<v8::Local<v8::Module>> eval_user_module(common::functions::UdfType type, bool dynamic,
                                                    const url::Url& url);

  // Runs `call` (a `Function::Call` in this context) under a try-catch: its value (absent when it
  // gave none), or the `JsError` of what it threw.
  JsOutcome<std::optional<v8::Local<v8::Value>>> with_try_catch(
      const std::function<v8::MaybeLocal<v8::Value>()>& call);

  // The developer's error for a caught exception: its message and source-mapped frames; an
  // exception that carries no runtime stack data gives V8's one-line text. Once the isolate has
  // been told to terminate, the termination error is thrown instead.
  errors::JsError format_traceback(v8::Local<v8::Value> exception);
  // The parsed source map of a registered module, or of an embedded system module (parsed on
  // every call; a bad map is reported and counts as none); none for an unknown module or one
  // without a map.
  std::optional<sourcemap::SourceMap> lookup_source_map(const url::Url& url) const;

  // Hands the isolate's memory figures to `handle` (which enforces the limits):
  // V8's heap statistics, the ArrayBuffer bytes handed out ("missing ArrayBufferMemoryLimit?"
  // when the isolate has no budget), and what the running request holds on the host side, which
  // its environment measures (queued syscalls and syscall trace; its streams).
  void record_heap_stats(ExecutionHandle& handle, uint64_t environment_heap_size,
                         uint64_t streams_heap_size) const;

  // The import at `offset` of module `importer` failed with `e`: `e` with the import's position
  // in front of its message ("{url}:{line}:{column}: ", zero-based, mapped through the importer's
  // source map when it has one, then the authored line underlined with "~").
  errors::Error nicely_show_line_number_on_error(ModuleId importer, int offset, errors::Error e);

  // V8's resolve callback for instantiation: resolves against the referrer's URL and finds the
  // registered module; any failure is a `TypeError` thrown into the instantiation.
  static v8::MaybeLocal<v8::Module> module_resolve_callback(
      v8::Local<v8::Context> context, v8::Local<v8::String> specifier,
      v8::Local<v8::FixedArray> import_assertions, v8::Local<v8::Module> referrer);

 private:
  struct PendingImport {
    url::Url url;
    int offset;
  };
  struct Compiled {
    ModuleId id;
    std::vector<PendingImport> imports;
  };
  class ImportWalk;
  // Compiles one module and records it; its imports are resolved, not yet registered.
  Compiled compile_and_record(const url::Url& url, UserModuleSource found);
  [[noreturn]] void throw_traceback(v8::TryCatch& try_catch);
  // The developer's error for a module that does not compile, its position in front.
  errors::Error compile_error(v8::TryCatch& try_catch, const url::Url& url,
                              const V8ModuleSource& source);

  v8::Isolate* isolate_;
  v8::Local<v8::Context> context_;
  ModuleEnvironment* environment_;
};

// The module lookups of the deploy-time environments, for their `ModuleEnvironment`s.
//
// Only `served_path` is served (the auth config's "auth.config.js", the schema's "schema.js");
// any other path is refused with BadRequest `tag` and `refusal` with the path in place of "{}".
UserModuleSource serve_single_module(std::string_view module_path, std::string_view served_path,
                                     const V8ModuleSourcePtr& source, std::string_view tag,
                                     std::string_view refusal);

// The analysis run's lookup: a path that parses as a module path and whose canonical form is one
// of the pushed modules; `ModuleNotFoundError` otherwise (a path that does not parse fails with
// its parse error).
UserModuleSource serve_analyzed_module(
    std::string_view module_path,
    const std::map<sync_types::CanonicalizedModulePath, V8ModuleSourcePtr>& modules);

// The app and component definition evaluations' lookup: the definition module being evaluated
// (`definition_path`), or "_componentDeps/{url-safe base64 of a definition path}", which is served
// a module made for the component definition of that path among `definitions`. Other paths are
// refused (NoImportModuleDuringDefinitionEvaluation).
UserModuleSource serve_definition_module(
    std::string_view module_path, std::string_view definition_path,
    const V8ModuleSourcePtr& definition,
    const std::vector<common::components::ComponentDefinitionMetadata>& definitions);

// The module text a component-dependency import gets (exported for tests).
std::string component_dependency_module(
    const common::components::ComponentDefinitionMetadata& definition);

}  // namespace quorva::isolate

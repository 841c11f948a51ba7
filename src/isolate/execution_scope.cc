#include "isolate/execution_scope.h"

// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <limits>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "base/error/panic.h"
#include "base/json/json.h"
#include "base/text/utf8.h"
#include "common/bootstrap_model/components/definition/json_form.h"
#include "common/tracing/span.h"
#include "errors/error_chain.h"
#include "errors/error_metadata.h"
#include "isolate/array_buffer_limit.h"
#include "isolate/context_slots.h"
#include "isolate/error.h"
#include "isolate/heap_stats.h"
#include "isolate/metrics.h"
#include "isolate/module_origin.h"
#include "isolate/slots.h"
#include "isolate/system_modules.h"
#include "isolate/termination.h"
#include "isolate/udf_runtime.h"
#include "model/modules/module_model.h"
#include "value/base64.h"

namespace quorva::isolate {

namespace {

constexpr std::string_view kScheme = "quorva";
constexpr std::string_view kSystemPrefix = "_system/";

errors::Error bad_request(errors::ErrorText tag, std::string msg) {
  return errors::into_error(errors::ErrorMetadata::bad_request(std::move(tag), std::move(msg)));
}

v8::Local<v8::String> v8_text(v8::Isolate* isolate, std::string_view text) {
  if (text.size() > static_cast<size_t>(v8::String::kMaxLength))
    text = text.substr(0, v8::String::kMaxLength);
  return v8::String::NewFromUtf8(isolate, text.data(), v8::NewStringType::kNormal,
                                 static_cast<int>(text.size()))
      .FromMaybe(v8::String::Empty(isolate));
}

// The text after "quorva:" up to the path, as the URL spells its authority.
std::string authority_of(const url::Url& u) {
  std::string out;
  if (!u.username().empty() || !u.password().empty()) {
    out += u.username();
    if (!u.password().empty()) {
      out += ":";
      out += u.password();
    }
    out += "@";
  }
  out += u.host();
  if (u.port()) out += ":" + std::to_string(*u.port());
  return out;
}

// System modules converted once per process: the embedded texts never change.
V8ModuleSourcePtr system_module_source(std::string_view path) {
  static std::mutex mu;
  static std::unordered_map<std::string, V8ModuleSourcePtr> converted;
  std::lock_guard lock(mu);
  auto it = converted.find(std::string(path));
  if (it != converted.end()) return it->second;
  std::optional<SystemModule> file = system_udf_file(path);
  if (!file) return nullptr;
  std::optional<std::string> map;
  if (file->source_map) map.emplace(*file->source_map);
  auto source = std::make_shared<const V8ModuleSource>(file->source, std::move(map));
  converted.emplace(std::string(path), source);
  return source;
}

// Whether the error, or an error it wraps, is one that an action shows with its own message.
std::optional<std::string> developer_lookup_failure(const errors::Error& e) {
  if (const auto* m = e.find<model::modules::ModuleNotFoundError>()) return m->msg;
  if (const auto* m = e.find<model::modules::SystemModuleNotFoundError>()) return m->msg;
  if (const auto* m = e.find<ModuleResolutionError>()) return m->msg;
  return std::nullopt;
}

void require_status(v8::Local<v8::Module> module,
                    std::initializer_list<v8::Module::Status> allowed) {
  v8::Module::Status status = module->GetStatus();
  for (v8::Module::Status s : allowed) {
    if (s == status) return;
  }
  std::string expected;
  for (v8::Module::Status s : allowed) {
    if (!expected.empty()) expected += " or ";
    expected += udf_runtime::module_status_name(s);
  }
  throw errors::Error(std::string("Condition failed: module status is ") +
                      std::string(udf_runtime::module_status_name(status)) + ", expected " +
                      expected);
}

}  // namespace

// ---- resolution

url::Url resolve_specifier(std::string_view specifier, const std::optional<url::Url>& base) {
  if (std::optional<url::Url> absolute = url::Url::parse(specifier)) return *absolute;
  if (!specifier.starts_with("/") && !specifier.starts_with("./") &&
      !specifier.starts_with("../")) {
    std::string from = base ? " from \"" + base->href() + "\"" : std::string();
    throw errors::Error(ModuleResolutionError("Relative import path \"" + std::string(specifier) +
                                              "\" not prefixed with / or ./ or ../" + from));
  }
  if (!base || base->has_opaque_path()) {
    throw errors::Error(
        ModuleResolutionError("invalid base URL for relative import: " +
                              std::string(base ? "cannot be a base" : "no base URL")));
  }
  std::optional<url::Url> joined = url::Url::join(*base, specifier);
  if (!joined) {
    throw errors::Error(ModuleResolutionError("invalid URL: " + std::string(specifier)));
  }
  return *joined;
}

url::Url module_specifier_from_path(std::string_view module_path) {
  std::optional<url::Url> u =
      url::Url::parse(std::string(kScheme) + ":/" + std::string(module_path));
  if (!u) throw errors::Error("invalid URL: quorva:/" + std::string(module_path));
  return *u;
}

// ---- the module map

ModuleMap& ExecutionScope::module_map() const {
  ModuleMap* map = get_context_slot<ModuleMap>(context_);
  QUORVA_CHECK(map != nullptr, "ModuleMap disappeared?");
  return *map;
}

// ---- source lookup

namespace {

// Checks a module URL; gives its module path (the path after "quorva:/").
std::string_view checked_module_path(const url::Url& u) {
  if (u.scheme() != kScheme) {
    throw bad_request("UnsupportedScheme",
                      "Unsupported scheme (" + std::string(u.scheme()) + ") in " + u.href());
  }
  if (u.has_host()) {
    throw bad_request(
        "UnsupportedAuthority",
        "Module URL " + u.href() + " must not have an authority. Has " + authority_of(u));
  }
  if (u.has_opaque_path()) {
    throw bad_request("CannotBeABase",
                      "Module URL " + u.href() + " is a cannot-be-a-base URL which is disallowed.");
  }
  std::string_view path = u.path();
  if (!path.starts_with("/"))
    throw errors::Error("Path for " + u.href() + " did not start with a slash");
  return path.substr(1);
}

UserModuleSource system_source(std::string_view module_path) {
  std::string_view system_path = module_path.substr(kSystemPrefix.size());
  V8ModuleSourcePtr source = system_module_source(system_path);
  if (!source) throw errors::Error(model::modules::SystemModuleNotFoundError(system_path));
  return UserModuleSource{std::move(source), ModuleCodeCacheResult::noop()};
}

}  // namespace

UserModuleSource ExecutionScope::lookup_source(const url::Url& u) {
  std::string_view module_path = checked_module_path(u);
  const bool is_system = module_path.starts_with(kSystemPrefix);
  metrics::StatusTimer timer = lookup_source_timer(is_system);
  if (is_system) {
    UserModuleSource out = system_source(module_path);
    timer.finish();
    return out;
  }
  if (environment_ == nullptr) throw errors::Error("ContextState disappeared?");
  UserModuleSource out = environment_->lookup_user_module(module_path);
  timer.finish();
  return out;
}

runtime::Future<UserModuleSource> ExecutionScope::lookup_source_async(url::Url u) {
  std::string module_path(checked_module_path(u));
  const bool is_system = module_path.starts_with(kSystemPrefix);
  metrics::StatusTimer timer = lookup_source_timer(is_system);
  if (is_system) {
    UserModuleSource out = system_source(module_path);
    timer.finish();
    co_return out;
  }
  if (environment_ == nullptr) throw errors::Error("ContextState disappeared?");
  UserModuleSource out = co_await environment_->lookup_user_module_async(module_path);
  timer.finish();
  co_return out;
}

// ---- registration

// The depth-first walk of a module's imports, kept on the heap (an import chain as long as a
// push may carry must not exhaust the thread's stack): the modules being registered, each with
// the next of its imports to visit.
class ExecutionScope::ImportWalk {
 public:
  explicit ImportWalk(Compiled root) : root_id_(root.id) { stack_.push_back({std::move(root), 0}); }

  ModuleId root_id() const { return root_id_; }
  // The next import to register (one the map does not know yet), or none when all are done.
  std::optional<url::Url> next(const ModuleMap& map) {
    while (!stack_.empty()) {
      Frame& top = stack_.back();
      if (top.next == top.compiled.imports.size()) {
        stack_.pop_back();
        continue;
      }
      const PendingImport& import = top.compiled.imports[top.next++];
      if (!map.get_by_name(import.url.href())) return import.url;
    }
    return std::nullopt;
  }
  void push(Compiled compiled) { stack_.push_back({std::move(compiled), 0}); }
  // The failure of the import `next` gave, with the position of each import on the way to it in
  // front, the innermost importer first.
  errors::Error fail(ExecutionScope& scope, errors::Error e) {
    for (auto it = stack_.rbegin(); it != stack_.rend(); ++it) {
      const PendingImport& import = it->compiled.imports[it->next - 1];
      e = scope.nicely_show_line_number_on_error(it->compiled.id, import.offset, std::move(e));
    }
    return e;
  }

 private:
  struct Frame {
    Compiled compiled;
    size_t next;
  };
  ModuleId root_id_;
  std::vector<Frame> stack_;
};

ModuleId ExecutionScope::register_module(const url::Url& url) {
  if (std::optional<ModuleId> id = module_map().get_by_name(url.href())) return *id;
  ImportWalk walk(compile_and_record(url, lookup_source(url)));
  while (std::optional<url::Url> import = walk.next(module_map())) {
    try {
      walk.push(compile_and_record(*import, lookup_source(*import)));
    } catch (errors::Error& e) {
      throw walk.fail(*this, std::move(e));
    }
  }
  return walk.root_id();
}

runtime::Future<ModuleId> ExecutionScope::register_module_async(url::Url url) {
  if (std::optional<ModuleId> id = module_map().get_by_name(url.href())) co_return *id;
  // No V8 handle of this frame lives across a suspension: each compile has its own scope.
  UserModuleSource found = co_await lookup_source_async(url);
  ImportWalk walk(compile_and_record(url, std::move(found)));
  while (std::optional<url::Url> import = walk.next(module_map())) {
    std::optional<errors::Error> failure;
    try {
      UserModuleSource source = co_await lookup_source_async(*import);
      walk.push(compile_and_record(*import, std::move(source)));
    } catch (errors::Error& e) {
      failure.emplace(std::move(e));
    }
    if (failure) throw walk.fail(*this, std::move(*failure));
  }
  co_return walk.root_id();
}

ExecutionScope::Compiled ExecutionScope::compile_and_record(const url::Url& url,
                                                            UserModuleSource found) {
  v8::HandleScope handle_scope(isolate_);

  metrics::StatusTimer compile_timer = compile_module_timer(found.code_cache.is_cached());
  const std::string& href = url.href();
  if (href.size() > static_cast<size_t>(std::numeric_limits<int>::max())) {
    throw errors::Error("Failed to create name string");
  }
  v8::Local<v8::String> name;
  if (!v8::String::NewFromUtf8(isolate_, href.data(), v8::NewStringType::kNormal,
                               static_cast<int>(href.size()))
           .ToLocal(&name)) {
    throw errors::Error("Failed to create name string");
  }
  v8::Local<v8::String> text;
  if (!found.source->source().create_v8_string(isolate_).ToLocal(&text)) {
    throw errors::Error("Failed to create source string");
  }
  v8::ScriptOrigin origin = module_origin(isolate_, name);

  v8::Local<v8::Module> module;
  bool code_cache_consumed = false;
  {
    v8::TryCatch try_catch(isolate_);
    v8::MaybeLocal<v8::Module> compiled;
    if (const ModuleCodeCacheResult::Cached* cached = found.code_cache.as_cached()) {
      // The bytes stay ours (BufferNotOwned) and alive in `found` until the compile is done.
      auto* data = new v8::ScriptCompiler::CachedData(
          cached->bytes->data(), static_cast<int>(cached->bytes->size()),
          v8::ScriptCompiler::CachedData::BufferNotOwned);
      v8::ScriptCompiler::Source source(text, origin, data);
      compiled = v8::ScriptCompiler::CompileModule(isolate_, &source,
                                                   v8::ScriptCompiler::kConsumeCodeCache);
      code_cache_consumed = !compiled.IsEmpty() && !source.GetCachedData()->rejected;
    } else {
      v8::ScriptCompiler::Source source(text, origin);
      compiled = v8::ScriptCompiler::CompileModule(isolate_, &source,
                                                   v8::ScriptCompiler::kNoCompileOptions);
    }
    if (try_catch.HasCaught()) throw compile_error(try_catch, url, *found.source);
    if (!compiled.ToLocal(&module)) throw errors::Error("Unexpected module compilation error");
  }

  if (ModuleCodeCacheResult::Uncached* uncached = found.code_cache.as_uncached()) {
    metrics::StatusTimer cache_timer = create_code_cache_timer();
    std::unique_ptr<v8::ScriptCompiler::CachedData> data(
        v8::ScriptCompiler::CreateCodeCache(module->GetUnboundModuleScript()));
    if (data != nullptr && data->length > 0) {
      auto bytes =
          std::make_shared<const std::vector<uint8_t>>(data->data, data->data + data->length);
      auto store = std::move(uncached->store);
      store(std::move(bytes));
      cache_timer.finish();
    }
  }
  QUORVA_CHECK(module->GetStatus() == v8::Module::kUninstantiated,
               "new module is not uninstantiated");

  std::vector<PendingImport> imports;
  v8::Local<v8::FixedArray> requests = module->GetModuleRequests();
  for (int i = 0; i < requests->Length(); ++i) {
    v8::Local<v8::Data> element = requests->Get(context_, i);
    if (element.IsEmpty())
      throw errors::Error("Module request " + std::to_string(i) + " out of bounds");
    v8::Local<v8::ModuleRequest> request = element.As<v8::ModuleRequest>();
    std::string specifier = to_utf8(isolate_, request->GetSpecifier());
    imports.push_back(PendingImport{resolve_specifier(specifier, url), request->GetSourceOffset()});
  }
  compile_timer.finish();

  ModuleId id =
      module_map().register_module(href, isolate_, module, found.source, code_cache_consumed);
  return Compiled{id, std::move(imports)};
}

namespace {

// `message` with the position (zero-based line and column of the generated module `module_url`)
// in front, mapped through `map` when it has a token there, then the authored line underlined.
// None when the map's token names no authored text ("Source View missing?") or line ("Line
// missing?"): the error to report in its place.
struct Positioned {
  std::optional<std::string> text;
  std::optional<std::string> failure;
};
Positioned with_position(const std::string& module_url,
                         const std::optional<sourcemap::SourceMap>& map, uint32_t line,
                         uint32_t column, const std::string& message) {
  const sourcemap::Token* token = map ? map->lookup(line, column) : nullptr;
  if (token == nullptr) {
    return {module_url + ":" + std::to_string(line) + ":" + std::to_string(column) + ": " + message,
            std::nullopt};
  }
  uint32_t mapped_column = token->source_column;
  if (token->generated_line == line && column >= token->generated_column) {
    mapped_column += column - token->generated_column;
  }
  std::optional<std::string_view> view = map->source_view(*token);
  if (!view) return {std::nullopt, "Source View missing?"};
  std::optional<std::string_view> authored = sourcemap::line_of(*view, token->source_line);
  if (!authored) return {std::nullopt, "Line missing?"};
  std::string out = module_url + ":" + std::to_string(token->source_line) + ":" +
                    std::to_string(mapped_column) + ": " + message + "\n\n" +
                    std::string(*authored) + "\n" + std::string(mapped_column, ' ');
  if (authored->size() > mapped_column) out.append(authored->size() - mapped_column, '~');
  return {std::move(out), std::nullopt};
}

}  // namespace

errors::Error ExecutionScope::nicely_show_line_number_on_error(ModuleId importer, int offset,
                                                               errors::Error e) {
  v8::HandleScope handle_scope(isolate_);
  ModuleMap& map = module_map();
  v8::Local<v8::Module> module;
  const ModuleInfo* info = map.info(importer);
  if (info == nullptr || !map.handle_by_id(isolate_, importer).ToLocal(&module)) {
    return errors::Error("module disappeared from ModuleMap");
  }
  v8::Location location = module->SourceOffsetToLocation(offset);
  const std::string importer_url = info->name;
  std::optional<url::Url> parsed = url::Url::parse(importer_url);
  std::optional<sourcemap::SourceMap> source_map =
      parsed ? lookup_source_map(*parsed) : std::nullopt;
  const uint32_t line = static_cast<uint32_t>(std::max(location.GetLineNumber(), 0));
  const uint32_t column = static_cast<uint32_t>(std::max(location.GetColumnNumber(), 0));
  // Checked once up front: the rewrite itself must not fail half-way.
  Positioned probe = with_position(importer_url, source_map, line, column, "");
  if (probe.failure) return errors::Error(*probe.failure);
  return errors::wrap_error_message(std::move(e), [&](std::string msg) {
    return *with_position(importer_url, source_map, line, column, msg).text;
  });
}

errors::Error ExecutionScope::compile_error(v8::TryCatch& try_catch, const url::Url& url,
                                            const V8ModuleSource& source) {
  v8::Local<v8::Value> exception = try_catch.Exception();
  if (exception.IsEmpty()) exception = v8::Undefined(isolate_);
  errors::JsError js = format_traceback(exception);
  // A compile error has no stack: its position comes from V8's message (one-based line,
  // zero-based column), shown like an import's, mapped through the module's own source map.
  v8::Local<v8::Message> message = try_catch.Message();
  if (!message.IsEmpty()) {
    const int line = message->GetLineNumber(context_).FromMaybe(0);
    const int column = message->GetStartColumn(context_).FromMaybe(0);
    std::optional<sourcemap::SourceMap> map;
    if (source.source_map()) map = errors::source_map_from_slice(*source.source_map());
    Positioned positioned =
        with_position(url.href(), map, static_cast<uint32_t>(std::max(line - 1, 0)),
                      static_cast<uint32_t>(std::max(column, 0)), js.message);
    if (positioned.text) js.message = std::move(*positioned.text);
  }
  return std::move(js).into_error();
}

v8::MaybeLocal<v8::Module> ExecutionScope::module_resolve_callback(v8::Local<v8::Context> context,
                                                                   v8::Local<v8::String> specifier,
                                                                   v8::Local<v8::FixedArray>,
                                                                   v8::Local<v8::Module> referrer) {
  v8::Isolate* isolate = context->GetIsolate();
  v8::EscapableHandleScope scope(isolate);
  try {
    std::string text = to_utf8(isolate, specifier);
    ModuleMap* map = get_context_slot<ModuleMap>(context);
    QUORVA_CHECK(map != nullptr, "ModuleMap disappeared?");
    std::optional<std::string> referrer_name = map->name_by_handle(referrer);
    if (!referrer_name) throw errors::Error("Couldn't find referring module");
    std::optional<url::Url> base = url::Url::parse(*referrer_name);
    url::Url resolved = resolve_specifier(text, base);
    std::optional<ModuleId> id = map->get_by_name(resolved.href());
    if (!id) throw errors::Error("Couldn't find " + resolved.href());
    v8::Local<v8::Module> module;
    if (!map->handle_by_id(isolate, *id).ToLocal(&module)) {
      throw errors::Error("Couldn't find " + text + " in " + *referrer_name);
    }
    return scope.Escape(module);
  } catch (const errors::Error& e) {
    isolate->ThrowException(v8::Exception::TypeError(v8_text(isolate, e.chain())));
    return {};
  }
}

// ---- evaluation

void ExecutionScope::throw_traceback(v8::TryCatch& try_catch) {
  v8::Local<v8::Value> exception = try_catch.Exception();
  if (exception.IsEmpty()) exception = v8::Undefined(isolate_);
  throw format_traceback(exception).into_error();
}

void ExecutionScope::instantiate_and_eval_module(ModuleId id) {
  common::tracing::Span span =
      common::tracing::Span::enter_with_local_parent("instantiate_and_eval_module");
  v8::Local<v8::Module> module;
  if (!module_map().handle_by_id(isolate_, id).ToLocal(&module)) {
    throw errors::Error("ModuleInfo not found for " + std::to_string(id));
  }
  switch (module->GetStatus()) {
    case v8::Module::kEvaluated:
      return;
    case v8::Module::kErrored:
      throw errors::Error("Module " + std::to_string(id) + " is in errored state");
    default:
      break;
  }

  metrics::StatusTimer instantiate_timer = instantiate_module_timer();
  {
    v8::TryCatch try_catch(isolate_);
    v8::Maybe<bool> instantiated = module->InstantiateModule(context_, module_resolve_callback);
    if (try_catch.HasCaught()) throw_traceback(try_catch);
    if (!(instantiated.IsJust() && instantiated.FromJust())) {
      throw errors::Error(std::string("Unexpected successful instantiate result: ") +
                          (instantiated.IsJust() ? "Some(false)" : "None"));
    }
  }
  require_status(module, {v8::Module::kInstantiated});
  instantiate_timer.finish();

  metrics::StatusTimer evaluate_timer = evaluate_module_timer();
  v8::Local<v8::Value> result;
  {
    v8::TryCatch try_catch(isolate_);
    v8::MaybeLocal<v8::Value> evaluated = module->Evaluate(context_);
    if (try_catch.HasCaught()) throw_traceback(try_catch);
    if (!evaluated.ToLocal(&result))
      throw errors::Error("Missing result from successful module evaluation");
  }
  evaluate_timer.finish();
  require_status(module, {v8::Module::kEvaluated, v8::Module::kErrored});
  if (!result->IsPromise()) {
    throw errors::Error("Module evaluation did not return a promise: expected a promise, found " +
                        to_utf8(isolate_, result->TypeOf(isolate_)));
  }
  v8::Local<v8::Promise> promise = result.As<v8::Promise>();
  // No microtask checkpoint runs before this check: any top-level await leaves it pending.
  switch (promise->State()) {
    case v8::Promise::kFulfilled:
      require_status(module, {v8::Module::kEvaluated});
      return;
    case v8::Promise::kRejected:
      // The rejection is the module's error, reported here: it is no unhandled rejection of the
      // script (a dynamic import of a module that throws rejects the import, nothing more).
      if (auto* rejections = get_context_slot<PendingUnhandledPromiseRejections>(context_)) {
        rejections->remove(isolate_, promise);
      }
      throw format_traceback(promise->Result()).into_error();
    case v8::Promise::kPending:
      throw errors::JsError("Top-level awaits in source files are unsupported").into_error();
  }
}

v8::Local<v8::Module> ExecutionScope::eval_module(const url::Url& url) {
  common::tracing::Span span = common::tracing::Span::enter_with_local_parent("eval_module");
  ModuleId id = register_module(url);
  instantiate_and_eval_module(id);
  v8::Local<v8::Module> module;
  if (!module_map().handle_by_id(isolate_, id).ToLocal(&module)) {
    throw errors::Error("Non-existent module ID " + std::to_string(id));
  }
  return module;
}

JsOutcome<v8::Local<v8::Module>> ExecutionScope::eval_user_module(common::functions::UdfType type,
                                                                  bool dynamic,
                                                                  const url::Url& url) {
  metrics::StatusTimer timer = eval_user_module_timer(type, dynamic);
  ModuleMap& map = module_map();
  const size_t modules_before = map.module_count();
  const uint64_t bytes_before = map.total_source_size();
  try {
    common::tracing::Span span = common::tracing::Span::enter_with_local_parent("eval_user_module");
    ModuleId id = register_module(url);
    instantiate_and_eval_module(id);
    v8::Local<v8::Module> module;
    if (!map.handle_by_id(isolate_, id).ToLocal(&module)) {
      throw errors::Error("Non-existent module ID " + std::to_string(id));
    }
    timer.finish();
    log_modules_registered(type, dynamic, map.module_count() - modules_before,
                           static_cast<size_t>(map.total_source_size() - bytes_before));
    return module;
  } catch (const errors::Error& e) {
    if (std::optional<std::string> msg = developer_lookup_failure(e))
      return errors::JsError(std::move(*msg));
    if (const errors::JsError* js = e.find<errors::JsError>()) return *js;
    throw;
  }
}

JsOutcome<std::optional<v8::Local<v8::Value>>> ExecutionScope::with_try_catch(
    const std::function<v8::MaybeLocal<v8::Value>()>& call) {
  v8::TryCatch try_catch(isolate_);
  v8::MaybeLocal<v8::Value> result = call();
  if (try_catch.HasCaught()) {
    v8::Local<v8::Value> exception = try_catch.Exception();
    if (exception.IsEmpty()) exception = v8::Undefined(isolate_);
    return format_traceback(exception);
  }
  v8::Local<v8::Value> value;
  if (!result.ToLocal(&value)) return std::optional<v8::Local<v8::Value>>();
  return std::optional<v8::Local<v8::Value>>(value);
}

// ---- tracebacks

errors::JsError ExecutionScope::format_traceback(v8::Local<v8::Value> exception) {
  IsolateSlots* slots = IsolateSlots::of(isolate_);
  ExecutionHandle* handle = slots != nullptr ? slots->get<ExecutionHandle>() : nullptr;
  QUORVA_CHECK(handle != nullptr, "ExecutionHandle disappeared?");
  // Once terminated, nothing of the exception is read: the recorded reason is the result.
  handle->check_terminated();
  if (isolate_->IsExecutionTerminating())
    throw errors::Error("execution terminated without a recorded reason");

  try {
    ThrownException thrown = extract_source_mapped_error(context_, exception);
    return errors::JsError::from_frames(std::move(thrown.message), std::move(thrown.frames),
                                        std::move(thrown.custom_data),
                                        [this](const url::Url& u) { return lookup_source_map(u); });
  } catch (const errors::Error& failure) {
    v8::Local<v8::Message> message = v8::Exception::CreateMessage(isolate_, exception);
    std::string text = to_utf8(isolate_, message->Get());
    log_source_map_failure(text, failure);
    return errors::JsError(std::move(text));
  }
}

std::optional<sourcemap::SourceMap> ExecutionScope::lookup_source_map(const url::Url& u) const {
  ModuleMap* map = get_context_slot<ModuleMap>(context_);
  QUORVA_CHECK(map != nullptr, "ModuleMap disappeared?");
  const V8ModuleSource* source = map->source_by_name(u.href());
  if (source == nullptr && u.scheme() == kScheme && !u.has_host() &&
      u.path().starts_with("/_system/")) {
    // The runtime's own modules run from the startup snapshot without being registered in the
    // context: their frames are mapped (and recognised as the runtime's) through the embedded map,
    // parsed once per process.
    const sourcemap::SourceMap* system =
        system_source_map(u.path().substr(1 + kSystemPrefix.size()));
    if (system == nullptr) return std::nullopt;
    return *system;
  }
  if (source == nullptr || !source->source_map()) return std::nullopt;
  return errors::source_map_from_slice(*source->source_map());
}

void ExecutionScope::record_heap_stats(ExecutionHandle& handle, uint64_t environment_heap_size,
                                       uint64_t streams_heap_size) const {
  v8::HeapStatistics s;
  isolate_->GetHeapStatistics(&s);
  IsolateSlots* slots = IsolateSlots::of(isolate_);
  auto* limit = slots != nullptr ? slots->get<std::shared_ptr<ArrayBufferMemoryLimit>>() : nullptr;
  if (limit == nullptr || !*limit) throw errors::Error("missing ArrayBufferMemoryLimit?");
  IsolateHeapStats stats;
  stats.v8_total_heap_size = s.total_heap_size();
  stats.v8_total_heap_size_executable = s.total_heap_size_executable();
  stats.v8_total_physical_size = s.total_physical_size();
  stats.v8_used_heap_size = s.used_heap_size();
  stats.v8_external_memory_bytes = s.external_memory();
  stats.v8_malloced_memory = s.malloced_memory();
  stats.environment_heap_size = environment_heap_size;
  stats.streams_heap_size = streams_heap_size;
  stats.array_buffer_size = (*limit)->used();
  handle.record_heap_stats(stats);
}

// ---- the deploy-time lookups

UserModuleSource serve_single_module(std::string_view module_path, std::string_view served_path,
                                     const V8ModuleSourcePtr& source, std::string_view tag,
                                     std::string_view refusal) {
  if (module_path == served_path) return UserModuleSource{source, ModuleCodeCacheResult::noop()};
  std::string msg(refusal);
  if (size_t at = msg.find("{}"); at != std::string::npos) msg.replace(at, 2, module_path);
  throw bad_request(std::string(tag), std::move(msg));
}

UserModuleSource serve_analyzed_module(
    std::string_view module_path,
    const std::map<sync_types::CanonicalizedModulePath, V8ModuleSourcePtr>& modules) {
  sync_types::CanonicalizedModulePath path =
      sync_types::ModulePath::from_str(module_path).canonicalize();
  auto it = modules.find(path);
  if (it == modules.end()) throw errors::Error(model::modules::ModuleNotFoundError(module_path));
  return UserModuleSource{it->second, ModuleCodeCacheResult::noop()};
}

namespace {
constexpr std::string_view kComponentDepsPrefix = "_componentDeps/";
}  // namespace

std::string component_dependency_module(
    const common::components::ComponentDefinitionMetadata& definition) {
  common::components::SerializedComponentDefinitionMetadata stored = definition.to_serialized();
  const auto* child = std::get_if<common::components::ComponentDefinitionType::ChildComponent>(
      &definition.definition_type.v);
  if (child == nullptr) {
    throw bad_request("NoImportAppDuringDefinitionEvaluation",
                      "App should not be imported while evaluating app definition");
  }
  std::string json = common::components::to_json_text(stored);
  // The path and the name are written as string literals, so that no character of theirs can
  // end the literal early.
  std::string out =
      "export default { export: () => { return " + json + " }, componentDefinitionPath: ";
  json::write_string(out, definition.path.path());
  out += ", defaultName: ";
  json::write_string(out, child->name.as_str());
  out += "}";
  return out;
}

UserModuleSource serve_definition_module(
    std::string_view module_path, std::string_view definition_path,
    const V8ModuleSourcePtr& definition,
    const std::vector<common::components::ComponentDefinitionMetadata>& definitions) {
  if (module_path == definition_path)
    return UserModuleSource{definition, ModuleCodeCacheResult::noop()};
  if (!module_path.starts_with(kComponentDepsPrefix)) {
    throw bad_request(
        "NoImportModuleDuringDefinitionEvaluation",
        "Can't import " + std::string(module_path) + " while evaluating app definition");
  }
  common::components::ComponentDefinitionPath path;
  try {
    std::vector<uint8_t> bytes =
        value::base64::decode_urlsafe(module_path.substr(kComponentDepsPrefix.size()));
    std::string text(bytes.begin(), bytes.end());
    for (std::string_view rest = text; !rest.empty();) {
      text::DecodedChar c = text::decode_utf8(rest);
      if (!c.valid) throw errors::Error("invalid utf-8 sequence in component definition path");
      rest.remove_prefix(c.length);
    }
    path = common::components::ComponentDefinitionPath::from_str(text);
  } catch (const errors::Error& e) {
    throw bad_request("InvalidModule", e.display());
  }
  for (const common::components::ComponentDefinitionMetadata& d : definitions) {
    if (d.path == path) {
      return UserModuleSource{
          std::make_shared<const V8ModuleSource>(component_dependency_module(d), std::nullopt),
          ModuleCodeCacheResult::noop()};
    }
  }
  throw errors::Error(model::modules::ModuleNotFoundError(module_path));
}

}  // namespace quorva::isolate

#include "isolate/environment/analyze.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <functional>

#include "base/json/json.h"
#include "base/log/log.h"
#include "base/url/url.h"
#include "errors/error_metadata.h"
#include "isolate/convert.h"
#include "isolate/environment/deploy_evaluations.h"
#include "isolate/metrics.h"
#include "isolate/request_scope.h"
#include "isolate/timeout.h"
#include "model/config/udf_config.h"
#include "model/modules/function_validators.h"
#include "model/modules/module_model.h"

namespace quorva::isolate {
namespace {

constexpr std::string_view kLogTarget = "isolate::analyze";

using model::modules::AnalyzedFunction;
using model::modules::AnalyzedHttpRoute;
using model::modules::AnalyzedSourcePosition;
using sync_types::CanonicalizedModulePath;

// The developer's mistake: ends the operation with this error as its outcome.
struct DeveloperError {
  errors::JsError error;
};
[[noreturn]] void developer_error(std::string message) {
  throw DeveloperError{errors::JsError(std::move(message))};
}

// The outcome of a call that threw: the thrown value's text in its uncaught form.
[[noreturn]] void rethrow_exception(v8::Local<v8::Context> context, const v8::TryCatch& caught) {
  std::string text = "Uncaught";
  v8::Local<v8::String> shown;
  if (v8::Local<v8::Value> e = caught.Exception();
      !e.IsEmpty() && e->ToString(context).ToLocal(&shown)) {
    text += " " + from_v8<std::string>(context, shown);
  }
  developer_error(std::move(text));
}

v8::Local<v8::Value> call(v8::Local<v8::Context> context, v8::Local<v8::Function> f,
                          v8::Local<v8::Value> receiver) {
  v8::TryCatch caught(context->GetIsolate());
  v8::Local<v8::Value> result;
  if (!f->Call(context, receiver, 0, nullptr).ToLocal(&result)) {
    if (caught.HasCaught() && !caught.HasTerminated()) rethrow_exception(context, caught);
    throw errors::Error("Missing return value from successful function call");
  }
  return result;
}

// A property read; none when the read throws.
std::optional<v8::Local<v8::Value>> get(v8::Local<v8::Context> context, v8::Local<v8::Object> o,
                                        std::string_view key) {
  v8::TryCatch caught(context->GetIsolate());
  v8::Local<v8::Value> v;
  if (!o->Get(context, make_str_val(context->GetIsolate(), key)).ToLocal(&v)) return std::nullopt;
  return v;
}
std::optional<v8::Local<v8::Value>> get(v8::Local<v8::Context> context, v8::Local<v8::Object> o,
                                        uint32_t index) {
  v8::TryCatch caught(context->GetIsolate());
  v8::Local<v8::Value> v;
  if (!o->Get(context, index).ToLocal(&v)) return std::nullopt;
  return v;
}

// Present, own or inherited, whatever its value.
bool has(v8::Local<v8::Context> context, v8::Local<v8::Object> o, std::string_view key) {
  v8::TryCatch caught(context->GetIsolate());
  return o->Has(context, make_str_val(context->GetIsolate(), key)).FromMaybe(false);
}

struct Export {
  std::string name;
  v8::Local<v8::Value> value;
};

std::vector<Export> read_exports(v8::Local<v8::Context> context, v8::Local<v8::Module> module) {
  v8::Local<v8::Object> ns;
  if (!module->GetModuleNamespace()->ToObject(context).ToLocal(&ns)) {
    throw errors::Error("Module namespace wasn't an object?");
  }
  v8::Local<v8::Array> names;
  if (!ns->GetPropertyNames(context, v8::KeyCollectionMode::kOwnOnly,
                            static_cast<v8::PropertyFilter>(v8::ONLY_ENUMERABLE | v8::SKIP_SYMBOLS),
                            v8::IndexFilter::kIncludeIndices,
                            v8::KeyConversionMode::kConvertToString)
           .ToLocal(&names)) {
    throw errors::Error("Failed to get module namespace property names");
  }
  std::vector<Export> out;
  for (uint32_t i = 0; i < names->Length(); ++i) {
    v8::Local<v8::Value> key;
    if (!names->Get(context, i).ToLocal(&key)) {
      throw errors::Error(fmt::format("Failed to get index {} on property names", i));
    }
    v8::Local<v8::Value> value;
    if (!ns->Get(context, key).ToLocal(&value)) {
      throw errors::Error("Failed to get property name on module namespace");
    }
    out.push_back(Export{from_v8<std::string>(context, key), value});
  }
  return out;
}

const Export* find_export(const std::vector<Export>& exports, std::string_view name) {
  for (const Export& e : exports) {
    if (e.name == name) return &e;
  }
  return nullptr;
}

enum class PositionMiss { None, SeparateModule, NoSourceMap, NoToken };

struct FoundPosition {
  std::optional<AnalyzedSourcePosition> pos;
  PositionMiss miss = PositionMiss::None;
};

FoundPosition find_position(v8::Local<v8::Context> context, v8::Local<v8::Function> f,
                            const CanonicalizedModulePath& expected,
                            AnalyzeSourceMaps& source_maps) {
  const int line = f->GetScriptLineNumber();
  if (line < 0) throw errors::Error("Failed to get function line number");
  const int column = f->GetScriptColumnNumber();
  if (column < 0) throw errors::Error("Failed to get function column number");
  v8::Local<v8::Value> resource = f->GetScriptOrigin().ResourceName();
  if (resource.IsEmpty() || resource->IsUndefined()) throw errors::Error("resource_name was None");
  // The module the function is written in, which may not be the one that exports it.
  std::optional<CanonicalizedModulePath> origin =
      resource->IsString() ? user_module_path(from_v8<std::string>(context, resource))
                           : std::nullopt;
  if (!origin) return FoundPosition{std::nullopt, PositionMiss::SeparateModule};
  const sourcemap::SourceMap* map = source_maps.get_source_map(*origin);
  // Looked up at the position V8 gives (both count from 0, as the map does). Looking one line and
  // one column further, as has been done, lands on whatever follows the function's first line.
  const sourcemap::Token* token =
      map == nullptr ? nullptr
                     : map->lookup(static_cast<uint32_t>(line), static_cast<uint32_t>(column));
  if (token != nullptr && *origin == expected) {
    return FoundPosition{
        AnalyzedSourcePosition{expected, token->source_line, token->source_column}};
  }
  if (!(*origin == expected)) return FoundPosition{std::nullopt, PositionMiss::SeparateModule};
  if (map == nullptr) return FoundPosition{std::nullopt, PositionMiss::NoSourceMap};
  return FoundPosition{std::nullopt, PositionMiss::NoToken};
}

template <typename Validator>
Validator read_validator(v8::Local<v8::Context> context, v8::Local<v8::Object> o,
                         std::string_view key, const std::string& identifier) {
  std::optional<v8::Local<v8::Value>> v = get(context, o, key);
  if (!v || (*v)->IsUndefined()) return Validator::unvalidated();
  if (!(*v)->IsFunction())
    developer_error(fmt::format("{}.{} is not a function or `undefined`.", identifier, key));
  v8::Local<v8::Value> result = call(context, v->As<v8::Function>(), o);
  if (!result->IsString()) {
    developer_error(fmt::format("Invalid {} return value: {}.{}() didn't return a string.", key,
                                identifier, key));
  }
  const std::string text = from_v8<std::string>(context, result);
  try {
    return Validator::json_deserialize(text);
  } catch (const errors::Error& e) {
    developer_error(
        fmt::format("Invalid JSON returned from {}.{}(): {}", identifier, key, e.what()));
  }
}

// The handler of an export or route entry: its "_handler" when that is a function, else the
// object itself when it is one. `not_function` and `bad_handler` are the two refusals.
v8::Local<v8::Function> handler_of(v8::Local<v8::Context> context, v8::Local<v8::Object> o,
                                   const std::string& bad_handler,
                                   const std::string& not_function) {
  std::optional<v8::Local<v8::Value>> h = get(context, o, "_handler");
  if (h && (*h)->IsFunction()) return h->As<v8::Function>();
  if (h && !(*h)->IsUndefined()) developer_error(bad_handler);
  if (!o->IsFunction()) developer_error(not_function);
  return o.As<v8::Function>();
}

template <typename T>
AnalysisOutcome<T> outcome(const std::function<T()>& f) {
  try {
    return f();
  } catch (DeveloperError& e) {
    return std::move(e.error);
  }
}

const std::optional<AnalyzedSourcePosition>& pos_of(const AnalyzedFunction& f) { return f.pos(); }
const std::optional<AnalyzedSourcePosition>& pos_of(const AnalyzedHttpRoute& r) { return r.pos; }

template <typename T>
void stable_sort_by_pos(std::vector<T>& items) {
  std::stable_sort(items.begin(), items.end(), [](const T& a, const T& b) {
    const std::optional<AnalyzedSourcePosition>& x = pos_of(a);
    const std::optional<AnalyzedSourcePosition>& y = pos_of(b);
    return x < y;
  });
}

constexpr std::array<std::string_view, 6> kRoutableMethods{"GET",    "POST",  "PUT",
                                                           "DELETE", "PATCH", "OPTIONS"};

[[noreturn]] void bad_routes(std::string_view detail) {
  developer_error(fmt::format(
      "The `getRoutes()` method of Router did not return the expected type. `getRoutes()` should "
      "be a function returning an array of entries of the form [path: string, method: string, "
      "handler: HttpAction] ({})",
      detail));
}

std::string file_stem(std::string_view path) {
  if (size_t slash = path.rfind('/'); slash != std::string_view::npos)
    path = path.substr(slash + 1);
  if (size_t dot = path.rfind('.'); dot != std::string_view::npos && dot > 0)
    path = path.substr(0, dot);
  return std::string(path);
}

}  // namespace

const sourcemap::SourceMap* AnalyzeSourceMaps::get_source_map(const CanonicalizedModulePath& path) {
  if (auto it = cache_.find(path); it != cache_.end()) return it->second ? &*it->second : nullptr;
  auto module = modules_ == nullptr ? modules_->end() : modules_->find(path);
  if (modules_ == nullptr || module == modules_->end()) {
    throw errors::Error("could not find module config in environment");
  }
  std::optional<sourcemap::SourceMap> parsed;
  if (module->second.source_map) parsed = errors::source_map_from_slice(*module->second.source_map);
  auto [it, inserted] = cache_.emplace(path, std::move(parsed));
  return it->second ? &*it->second : nullptr;
}

std::optional<CanonicalizedModulePath> user_module_path(std::string_view url) {
  constexpr std::string_view kPrefix = "quorva:/";
  if (!url.starts_with(kPrefix)) return std::nullopt;
  const std::string_view path = url.substr(kPrefix.size());
  if (path.starts_with("_system/")) return std::nullopt;
  try {
    return CanonicalizedModulePath::from_str(path);
  } catch (const errors::Error&) {
    return std::nullopt;
  }
}

v8::Local<v8::String> make_str_val(v8::Isolate* isolate, std::string_view text) {
  if (text.empty()) return v8::String::Empty(isolate);
  v8::Local<v8::String> s;
  if (text.size() > static_cast<size_t>(INT32_MAX) ||
      !v8::String::NewFromUtf8(isolate, text.data(), v8::NewStringType::kNormal,
                               static_cast<int>(text.size()))
           .ToLocal(&s)) {
    throw errors::Error(fmt::format("Failed to create v8 string for {}", text));
  }
  return s;
}

AnalysisOutcome<std::vector<AnalyzedFunction>> udf_analyze(v8::Local<v8::Context> context,
                                                           v8::Local<v8::Module> module,
                                                           const CanonicalizedModulePath& path,
                                                           AnalyzeSourceMaps& source_maps) {
  return outcome<std::vector<AnalyzedFunction>>([&] {
    std::vector<AnalyzedFunction> functions;
    for (const Export& e : read_exports(context, module)) {
      if (!e.value->IsObject()) continue;
      v8::Local<v8::Object> o = e.value.As<v8::Object>();
      const bool is_query = has(context, o, "isQuery");
      const bool is_mutation = has(context, o, "isMutation");
      const bool is_action = has(context, o, "isAction");
      if (is_query + is_mutation + is_action != 1) {
        log::debug(kLogTarget,
                   "Skipping function export that is not a mutation, query, or action: {} => ({}, "
                   "{}, {})",
                   e.name, is_query, is_mutation, is_action);
        continue;
      }
      const auto kind = is_query      ? common::functions::UdfType::Query
                        : is_mutation ? common::functions::UdfType::Mutation
                                      : common::functions::UdfType::Action;
      const bool is_public = has(context, o, "isPublic");
      const bool is_internal = has(context, o, "isInternal");
      const std::string identifier = fmt::format("{}:{}", path.as_str(), e.name);
      auto args =
          read_validator<model::modules::ArgsValidator>(context, o, "exportArgs", identifier);
      auto returns =
          read_validator<model::modules::ReturnsValidator>(context, o, "exportReturns", identifier);
      if (is_public && is_internal) {
        log::warn(kLogTarget,
                  "Skipping function export that is marked both public and internal: {}", e.name);
        continue;
      }
      std::optional<model::modules::Visibility> visibility;
      if (is_public) visibility = model::modules::Visibility::Public;
      if (is_internal) visibility = model::modules::Visibility::Internal;
      v8::Local<v8::Function> handler =
          handler_of(context, o, fmt::format("{}.handler is not a function.", identifier),
                     fmt::format("{} is not a function.", identifier));
      FoundPosition found = find_position(context, handler, path, source_maps);
      switch (found.miss) {
        case PositionMiss::None:
          break;
        case PositionMiss::SeparateModule:
          log_source_map_origin_in_separate_module();
          break;
        case PositionMiss::NoSourceMap:
          log_source_map_missing();
          break;
        case PositionMiss::NoToken:
          log_source_map_token_lookup_failed();
          break;
      }
      if (!found.pos) log::debug(kLogTarget, "Failed to resolve source position of {}", identifier);
      std::optional<sync_types::FunctionName> name;
      try {
        name = sync_types::FunctionName::from_str(e.name);
      } catch (const errors::Error& err) {
        throw errors::Error(model::modules::invalid_function_name_error(path, err));
      }
      functions.push_back(AnalyzedFunction::make(std::move(*name), std::move(found.pos), kind,
                                                 visibility, std::move(args), std::move(returns)));
    }
    sort_by_position(functions);
    return functions;
  });
}

AnalysisOutcome<model::modules::AnalyzedHttpRoutes> http_analyze(
    v8::Local<v8::Context> context, v8::Local<v8::Module> module,
    const CanonicalizedModulePath& path, AnalyzeSourceMaps& source_maps) {
  return outcome<model::modules::AnalyzedHttpRoutes>([&] {
    v8::Isolate* isolate = context->GetIsolate();
    const std::vector<Export> exports = read_exports(context, module);
    const Export* def = find_export(exports, "default");
    if (def == nullptr) developer_error("`quorva/http.js` must have a default export of a Router.");
    v8::Local<v8::Object> router;
    const std::string not_router = "The default export of `quorva/http.js` is not a Router.";
    {
      v8::TryCatch caught(isolate);
      if (def->value->IsNullOrUndefined() || !def->value->ToObject(context).ToLocal(&router)) {
        developer_error(not_router);
      }
    }
    if (!has(context, router, "isRouter")) developer_error(not_router);
    std::optional<v8::Local<v8::Value>> is_router = get(context, router, "isRouter");
    if (!is_router) throw errors::Error("Missing `isRouter`.");
    if (!(*is_router)->IsTrue()) developer_error(not_router);
    std::optional<v8::Local<v8::Value>> get_routes = get(context, router, "getRoutes");
    if (!get_routes) developer_error(".get_routes of Router is not a function");
    if (!(*get_routes)->IsFunction()) developer_error(".getRoutes property on Router not found");
    v8::Local<v8::Value> list = call(context, get_routes->As<v8::Function>(), context->Global());
    if (!list->IsObject()) bad_routes("return value is not an array");
    v8::Local<v8::Object> arr = list.As<v8::Object>();
    std::optional<v8::Local<v8::Value>> length_value = get(context, arr, "length");
    if (!length_value) bad_routes("return value is not an array");
    int32_t length = 0;
    {
      v8::TryCatch caught(isolate);
      if (!(*length_value)->Int32Value(context).To(&length) || length < 0) {
        bad_routes("return value is not an array");
      }
    }
    std::vector<AnalyzedHttpRoute> routes;
    for (uint32_t i = 0; i < static_cast<uint32_t>(length); ++i) {
      std::optional<v8::Local<v8::Value>> entry_value = get(context, arr, i);
      if (!entry_value) bad_routes(fmt::format("problem with arr[{}]", i));
      v8::Local<v8::Object> entry;
      {
        v8::TryCatch caught(isolate);
        if ((*entry_value)->IsNullOrUndefined() ||
            !(*entry_value)->ToObject(context).ToLocal(&entry)) {
          bad_routes(fmt::format("arr[{}] is not an object", i));
        }
      }
      std::optional<v8::Local<v8::Value>> route_path = get(context, entry, 0u);
      if (!route_path) bad_routes(fmt::format("problem with arr[{}][0]", i));
      if (!(*route_path)->IsString()) bad_routes(fmt::format("arr[{}][0] is not a string", i));
      std::optional<v8::Local<v8::Value>> method_value = get(context, entry, 1u);
      if (!method_value) bad_routes(fmt::format("problem with arr[{}][1]", i));
      if (!(*method_value)->IsString()) bad_routes(fmt::format("arr[{}][1] is not a string", i));
      const std::string method = from_v8<std::string>(context, *method_value);
      if (std::find(kRoutableMethods.begin(), kRoutableMethods.end(), method) ==
          kRoutableMethods.end()) {
        bad_routes(fmt::format(
            "'{}' is not not a routable method (one of GET, POST, PUT, DELETE, PATCH, OPTIONS)",
            method));
      }
      std::optional<v8::Local<v8::Value>> action = get(context, entry, 2u);
      if (!action) bad_routes(fmt::format("problem with third element of {} of array", i));
      if (!(*action)->IsObject()) bad_routes(fmt::format("arr[{}][2] not an HttpAction", i));
      v8::Local<v8::Function> handler = handler_of(
          context, action->As<v8::Object>(), fmt::format("arr[{}][2].handler is not a function", i),
          fmt::format("arr[{}][2] is not an HttpAction", i));
      std::string text = from_v8<std::string>(context, *route_path);
      FoundPosition found = find_position(context, handler, path, source_maps);
      if (!found.pos) log::warn(kLogTarget, "Failed to resolve {}:{}", path.as_str(), text);
      routes.push_back(AnalyzedHttpRoute{
          common::functions::HttpActionRoute(common::functions::routable_method_from_str(method),
                                             std::move(text)),
          std::move(found.pos)});
    }
    sort_by_position(routes);
    return model::modules::AnalyzedHttpRoutes(std::move(routes));
  });
}

AnalysisOutcome<std::map<model::cron_jobs::CronIdentifier, model::cron_jobs::CronSpec>>
cron_analyze(v8::Local<v8::Context> context, v8::Local<v8::Module> module) {
  using Crons = std::map<model::cron_jobs::CronIdentifier, model::cron_jobs::CronSpec>;
  return outcome<Crons>([&] {
    v8::Isolate* isolate = context->GetIsolate();
    const std::vector<Export> exports = read_exports(context, module);
    const Export* def = find_export(exports, "default");
    if (def == nullptr)
      developer_error("`quorva/crons.js` must have a default export of a Crons object.");
    const std::string not_crons = "The default export of `quorva/crons.js` is not a Crons object.";
    v8::Local<v8::Object> crons;
    {
      v8::TryCatch caught(isolate);
      if (def->value->IsNullOrUndefined() || !def->value->ToObject(context).ToLocal(&crons)) {
        developer_error(not_crons);
      }
    }
    if (!has(context, crons, "isCrons")) developer_error(not_crons);
    std::optional<v8::Local<v8::Value>> is_crons = get(context, crons, "isCrons");
    if (!is_crons) throw errors::Error("Missing `isCrons`.");
    if (!(*is_crons)->IsTrue()) developer_error(not_crons);
    std::optional<v8::Local<v8::Value>> export_fn = get(context, crons, "export");
    if (!export_fn) developer_error(".export of Crons object is not a function");
    if (!(*export_fn)->IsFunction()) developer_error(".export property on Crons object not found");
    v8::Local<v8::Value> text = call(context, export_fn->As<v8::Function>(), crons);
    if (!text->IsString())
      throw errors::Error("invalid type: the crons export did not return a string");
    json::Value parsed = json::parse(from_v8<std::string>(context, text));
    if (!parsed.is_object())
      throw errors::Error("invalid type: the crons export is not a JSON object");
    Crons out;
    for (json::Member& m : parsed.as_object()) {
      try {
        model::cron_jobs::CronIdentifier id = model::cron_jobs::CronIdentifier::from_str(m.key);
        model::cron_jobs::CronSpec spec =
            model::cron_jobs::CronSpec::from_exported_json(std::move(m.value));
        out.insert_or_assign(std::move(id), std::move(spec));
      } catch (const errors::Error& e) {
        throw errors::Error(
            errors::ErrorMetadata::bad_request("InvalidCron", std::string(e.what())));
      }
    }
    return out;
  });
}

void sort_by_position(std::vector<AnalyzedFunction>& functions) { stable_sort_by_pos(functions); }
void sort_by_position(std::vector<AnalyzedHttpRoute>& routes) { stable_sort_by_pos(routes); }

std::optional<uint32_t> source_index(const sourcemap::SourceMap* map, std::string_view module_url) {
  if (map == nullptr) return std::nullopt;
  std::optional<url::Url> parsed = url::Url::parse(module_url);
  const std::string stem = file_stem(parsed ? parsed->path() : module_url);
  const auto& sources = map->sources();
  for (uint32_t i = 0; i < sources.size(); ++i) {
    if (file_stem(sources[i].value_or("")) != stem) continue;
    if (map->has_source_content(i)) return i;
    return std::nullopt;
  }
  return std::nullopt;
}

bool reuse_context(v8::Local<v8::Context> context, v8::Local<v8::Module> module) {
  v8::Local<v8::Object> ns;
  if (!module->GetModuleNamespace()->ToObject(context).ToLocal(&ns)) {
    throw errors::Error("Module namespace wasn't an object?");
  }
  std::optional<v8::Local<v8::Value>> v = get(context, ns, "experimental_reuseContext");
  return v && (*v)->BooleanValue(context->GetIsolate());
}

void append_console_lines(errors::JsError& error, const std::deque<std::string>& lines) {
  if (lines.empty()) return;
  error.message += "\n\n";
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) error.message += '\n';
    error.message += lines[i];
  }
}

AnalyzeOutcome analyze_now(RunContext ctx, AnalyzeInputs inputs, ConcurrencyPermit permit) {
  const CanonicalizedModulePath& path = inputs.path;
  if (path.is_deps()) throw errors::Error("Condition failed: `!to_analyze.is_deps()`");
  const model::config::UdfConfig* config =
      inputs.udf_config == nullptr ? nullptr : inputs.udf_config->get<model::config::UdfConfig>();
  if (config == nullptr) throw errors::Error("the analysis has no function runtime settings");
  auto sources = std::make_shared<std::map<CanonicalizedModulePath, V8ModuleSourcePtr>>();
  if (inputs.modules != nullptr) {
    for (const auto& [p, m] : *inputs.modules) {
      sources->emplace(p, std::make_shared<const V8ModuleSource>(m.source, m.source_map));
    }
  }
  DeployJsEnvironment environment(
      DeployTimeHooks(
          DeployTimeEnvironment::ModuleAnalysis, config->import_phase_rng_seed,
          config->import_phase_unix_timestamp,
          std::make_shared<const EnvironmentVariables>(std::move(inputs.environment_variables))),
      [sources](std::string_view module_path) {
        return serve_analyzed_module(module_path, *sources);
      });
  AnalyzeSourceMaps source_maps(inputs.modules);

  v8::Isolate* isolate = ctx.isolate.v8_isolate();
  Isolate::StartedRequest started =
      ctx.isolate.start_request(ctx.context_cache, analyze_limits(), std::move(permit));
  std::optional<AnalyzeOutcome> outcome;
  std::optional<errors::Error> failure;
  {
    v8::HandleScope handles(isolate);
    v8::Local<v8::Context> context = ctx.context_cache.get_or_create_fresh_context(isolate);
    v8::Context::Scope entered(context);
    try {
      auto scope = RequestScope<DeployJsEnvironment>::open(
          context, started.handle,
          RequestState<DeployJsEnvironment>(ctx.rt, std::move(environment)), false);
      try {
        ExecutionScope execution(isolate, context, &scope.state().environment);
        const url::Url url = module_specifier_from_path(path.as_str());
        std::optional<v8::Local<v8::Module>> module;
        try {
          module = execution.eval_module(url);
        } catch (const errors::Error& e) {
          if (e.find<model::modules::ModuleNotFoundError>() != nullptr ||
              e.find<model::modules::SystemModuleNotFoundError>() != nullptr ||
              e.find<ModuleResolutionError>() != nullptr) {
            outcome.emplace(errors::JsError(e.what()));
          } else if (const errors::JsError* js = e.find<errors::JsError>()) {
            errors::JsError analyzed = *js;
            analyzed.message = fmt::format("Failed to analyze {}: {}", path.as_str(), js->message);
            analyzed.custom_data.reset();
            outcome.emplace(std::move(analyzed));
          } else {
            throw;
          }
        }
        if (module) {
          model::modules::AnalyzedModule analyzed;
          auto functions = udf_analyze(context, *module, path, source_maps);
          if (auto* e = std::get_if<errors::JsError>(&functions)) {
            outcome.emplace(std::move(*e));
          } else {
            analyzed.functions = value::WithHeapSize<std::vector<AnalyzedFunction>>(
                std::get<std::vector<AnalyzedFunction>>(std::move(functions)));
          }
          if (!outcome && path.is_http()) {
            auto routes = http_analyze(context, *module, path, source_maps);
            if (auto* e = std::get_if<errors::JsError>(&routes)) {
              outcome.emplace(std::move(*e));
            } else {
              analyzed.http_routes =
                  std::get<model::modules::AnalyzedHttpRoutes>(std::move(routes));
            }
          }
          if (!outcome && path.is_cron()) {
            auto crons = cron_analyze(context, *module);
            if (auto* e = std::get_if<errors::JsError>(&crons)) {
              outcome.emplace(std::move(*e));
            } else {
              analyzed.cron_specs = model::modules::CronSpecs(
                  std::get<std::map<model::cron_jobs::CronIdentifier, model::cron_jobs::CronSpec>>(
                      std::move(crons)));
            }
          }
          if (!outcome) {
            analyzed.source_index = source_index(source_maps.get_source_map(path), url.href());
            analyzed.reuse_context = reuse_context(context, *module);
            outcome.emplace(Payload::of(std::move(analyzed)));
          }
        }
      } catch (...) {
        failure.emplace(errors::current_exception_as_error());
      }
      scope.checkpoint();
      ctx.isolate_clean = true;
      DeployJsEnvironment taken = std::move(scope).take_environment();
      if (outcome) {
        if (auto* js = std::get_if<errors::JsError>(&*outcome)) {
          append_console_lines(*js, taken.hooks().take_console_lines());
        }
      }
    } catch (...) {
      if (!failure) failure.emplace(errors::current_exception_as_error());
    }
  }
  // A termination (time budget, memory) is the result, whatever the run gave.
  if (std::optional<errors::JsError> terminated =
          started.handle.take_termination_error("analyze")) {
    return std::move(*terminated);
  }
  started.timeout.reset();
  if (failure) throw std::move(*failure);
  return std::move(*outcome);
}

}  // namespace quorva::isolate

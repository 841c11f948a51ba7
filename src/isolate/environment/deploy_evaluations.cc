#include "isolate/environment/deploy_evaluations.h"

#include <fmt/format.h>

#include "base/json/json.h"
#include "common/schemas/schema_errors.h"
#include "errors/error_chain.h"
#include "errors/error_metadata.h"
#include "isolate/convert.h"
#include "isolate/environment/analyze.h"
#include "isolate/environment/auth_config.h"
#include "isolate/request_scope.h"
#include "isolate/timeout.h"
#include "value/value_json.h"

namespace quorva::isolate {
namespace {

errors::Error bad_request(std::string_view tag, std::string message) {
  return errors::Error(errors::ErrorMetadata::bad_request(std::string(tag), std::move(message)));
}

// What the script of one evaluation is given once its module has been evaluated.
struct Evaluated {
  v8::Local<v8::Context> context;
  ExecutionScope& scope;
  v8::Local<v8::Module> module;
};

struct EvalOptions {
  // A fresh context from the context cache (schema, auth config), or a new one.
  bool from_cache = true;
  bool allow_dynamic_imports = false;
};

// Runs one evaluation: starts the request, evaluates `module_path` in a fresh context under a
// request scope of `environment`, converts it with `convert`, tears down, and lets a termination
// replace the result. The permit comes back in `permit` when the evaluation ends.
template <typename T>
T evaluate(RunContext& ctx, DeployJsEnvironment environment, std::string_view module_path,
           std::string_view termination_label, std::optional<ConcurrencyPermit>& permit,
           EvalOptions options, const std::function<T(Evaluated&)>& convert) {
  v8::Isolate* isolate = ctx.isolate.v8_isolate();
  Isolate::StartedRequest started =
      ctx.isolate.start_request(ctx.context_cache, deploy_evaluation_limits(), std::move(*permit));
  permit.reset();
  std::optional<T> value;
  std::optional<errors::Error> failure;
  {
    v8::HandleScope handles(isolate);
    v8::Local<v8::Context> context = options.from_cache
                                         ? ctx.context_cache.get_or_create_fresh_context(isolate)
                                         : v8::Context::New(isolate);
    v8::Context::Scope entered(context);
    try {
      auto scope = RequestScope<DeployJsEnvironment>::open(
          context, started.handle,
          RequestState<DeployJsEnvironment>(ctx.rt, std::move(environment)),
          options.allow_dynamic_imports);
      try {
        ExecutionScope execution(isolate, context, &scope.state().environment);
        v8::Local<v8::Module> module =
            execution.eval_module(module_specifier_from_path(module_path));
        Evaluated evaluated{context, execution, module};
        value.emplace(convert(evaluated));
      } catch (...) {
        failure.emplace(errors::current_exception_as_error());
      }
      scope.checkpoint();
    } catch (...) {
      if (!failure) failure.emplace(errors::current_exception_as_error());
    }
  }
  // A termination (time budget, memory) is the result, whatever the conversion gave.
  if (std::optional<errors::JsError> terminated =
          started.handle.take_termination_error(termination_label)) {
    throw std::move(*terminated).into_error();
  }
  permit.emplace(Timeout::finish_with_permit(std::move(started.timeout)));
  if (failure) throw std::move(*failure);
  return std::move(*value);
}

v8::Local<v8::Object> namespace_object(v8::Local<v8::Context> context,
                                       v8::Local<v8::Module> module) {
  v8::Local<v8::Object> ns;
  if (!module->GetModuleNamespace()->ToObject(context).ToLocal(&ns)) {
    throw errors::Error("Module namespace wasn't an object?");
  }
  return ns;
}

// The property, or none when reading it throws.
std::optional<v8::Local<v8::Value>> read(v8::Local<v8::Context> context, v8::Local<v8::Object> o,
                                         std::string_view key) {
  v8::TryCatch caught(context->GetIsolate());
  v8::Local<v8::Value> v;
  if (!o->Get(context, make_str_val(context->GetIsolate(), key)).ToLocal(&v)) return std::nullopt;
  return v;
}

std::string schema_text(Evaluated& e) {
  v8::Local<v8::Object> ns = namespace_object(e.context, e.module);
  std::optional<v8::Local<v8::Value>> def = read(e.context, ns, "default");
  if (!def || (*def)->IsNullOrUndefined())
    throw errors::Error(common::schemas::missing_schema_export_error());
  // Every way the export can be unusable gives the same error.
  const auto invalid = [] { return errors::Error(common::schemas::invalid_schema_export_error()); };
  if (!(*def)->IsObject()) throw invalid();
  v8::Local<v8::Object> schema = def->As<v8::Object>();
  std::optional<v8::Local<v8::Value>> export_fn = read(e.context, schema, "export");
  if (!export_fn || !(*export_fn)->IsFunction()) throw invalid();
  JsOutcome<std::optional<v8::Local<v8::Value>>> result = e.scope.with_try_catch(
      [&] { return export_fn->As<v8::Function>()->Call(e.context, schema, 0, nullptr); });
  const auto* returned = std::get_if<std::optional<v8::Local<v8::Value>>>(&result);
  if (returned == nullptr || !returned->has_value() || !(**returned)->IsString()) throw invalid();
  return from_v8<std::string>(e.context, **returned);
}

}  // namespace

json::Value DeployJsEnvironment::syscall(std::string_view name, json::Value) {
  hooks_.syscall(name);
}

void DeployJsEnvironment::start_async_syscall(std::string name, json::Value,
                                              v8::Global<v8::Promise::Resolver> resolver) {
  resolver.Reset();
  hooks_.start_async_syscall(name);
}

void DeployJsEnvironment::start_async_op(AsyncOpRequest request,
                                         v8::Global<v8::Promise::Resolver> resolver) {
  resolver.Reset();
  const std::string_view name = request.name_for_error();
  const std::string description = request.description_for_error();
  {
    // The request's channels close before the refusal reaches the script.
    AsyncOpRequest dropped = std::move(request);
  }
  hooks_.start_async_op(name, description);
}

std::array<uint8_t, 16> DeployJsEnvironment::stream_id_bytes() {
  chacha::ChaCha12Rng& rng = hooks_.rng();
  std::array<uint8_t, 16> out{};
  for (size_t i = 0; i < out.size(); i += 4) {
    const uint32_t word = rng.next_u32();
    for (size_t j = 0; j < 4; ++j) out[i + j] = static_cast<uint8_t>(word >> (8 * j));
  }
  return out;
}

runtime::UnixTimestamp DeployJsEnvironment::unix_timestamp() { return hooks_.unix_timestamp(); }

// The level is not kept: deploy-time console lines are logged at warning level.
void DeployJsEnvironment::trace(events::log_lines::LogLevel, std::vector<std::string> messages) {
  hooks_.trace(messages);
}

std::unique_ptr<runtime::Rng> DeployJsEnvironment::crypto_rng() { hooks_.crypto_rng(); }

// Deploy-time evaluation shows no elapsed time (after the environment's refusals).
runtime::Duration DeployJsEnvironment::performance_elapsed() {
  hooks_.performance_now();
  return runtime::Duration(0);
}

UserModuleSource DeployJsEnvironment::lookup_user_module(std::string_view module_path) {
  return lookup_(module_path);
}

common::schemas::DatabaseSchema evaluate_schema_now(RunContext ctx, EvaluateSchemaInputs inputs,
                                                    ConcurrencyPermit permit) {
  auto source = std::make_shared<const V8ModuleSource>(inputs.bundle, inputs.source_map);
  DeployJsEnvironment environment(DeployTimeHooks(DeployTimeEnvironment::Schema, inputs.rng_seed,
                                                  inputs.unix_timestamp, nullptr),
                                  [source](std::string_view path) {
                                    return serve_single_module(
                                        path, "schema.js", source, "NoImportModuleInSchema",
                                        "Can't import {} while evaluating schema");
                                  });
  std::optional<ConcurrencyPermit> slot(std::move(permit));
  return evaluate<common::schemas::DatabaseSchema>(
      ctx, std::move(environment), "schema.js", "schema", slot, EvalOptions{}, [](Evaluated& e) {
        const std::string text = schema_text(e);
        try {
          return common::schemas::DatabaseSchema::json_deserialize(text);
        } catch (const errors::Error& error) {
          if (errors::is_bad_request(error)) throw;
          throw bad_request("InvalidSchema", error.what());
        }
      });
}

common::auth::AuthConfig evaluate_auth_config_now(RunContext ctx, EvaluateAuthConfigInputs inputs,
                                                  ConcurrencyPermit permit) {
  auto source = std::make_shared<const V8ModuleSource>(inputs.bundle, inputs.source_map);
  auto variables =
      std::make_shared<const EnvironmentVariables>(std::move(inputs.environment_variables));
  DeployJsEnvironment environment(
      DeployTimeHooks(DeployTimeEnvironment::AuthConfig, {}, runtime::UnixTimestamp(), variables),
      [source](std::string_view path) {
        return serve_single_module(path, "auth.config.js", source, "NoImportModuleDuringAuthConfig",
                                   "Can't import {} while evaluating auth config file");
      });
  std::optional<ConcurrencyPermit> slot(std::move(permit));
  return evaluate<common::auth::AuthConfig>(
      ctx, std::move(environment), "auth.config.js", "auth", slot, EvalOptions{}, [](Evaluated& e) {
        v8::Local<v8::Object> ns = namespace_object(e.context, e.module);
        std::optional<v8::Local<v8::Value>> def = read(e.context, ns, "default");
        if (!def || (*def)->IsNullOrUndefined()) throw missing_export_error();
        v8::Local<v8::String> json;
        {
          v8::TryCatch caught(e.context->GetIsolate());
          if (!v8::JSON::Stringify(e.context, *def).ToLocal(&json)) {
            throw bad_request("AuthConfigUnserializableError",
                              "auth config file can only contain strings To learn more, see the "
                              "auth documentation at https://docs.quorva.dev/auth");
          }
        }
        const std::string text = from_v8<std::string>(e.context, json);
        if (std::optional<errors::Error> confusion = check_for_common_confusions(text))
          throw *confusion;
        common::auth::SerializedAuthConfig serialized;
        try {
          serialized = common::auth::SerializedAuthConfig::from_json_text(text);
        } catch (const errors::Error& error) {
          throw config_not_matching_schema_error(strip_position(error.what()));
        }
        return common::auth::AuthConfig::from_serialized(std::move(serialized));
      });
}

ComponentArguments evaluate_component_initializer_now(RunContext ctx,
                                                      EvaluateComponentInitializerInputs inputs,
                                                      ConcurrencyPermit permit) {
  auto source = std::make_shared<const V8ModuleSource>(inputs.definition.source,
                                                       inputs.definition.source_map);
  std::vector<common::components::ComponentDefinitionMetadata> definitions;
  if (inputs.evaluated_definitions) {
    for (const auto& [path, metadata] : *inputs.evaluated_definitions)
      definitions.push_back(metadata);
  }
  DeployJsEnvironment environment(
      DeployTimeHooks(DeployTimeEnvironment::ComponentDefinition, {}, runtime::UnixTimestamp(),
                      nullptr),
      [source, definitions = std::move(definitions)](std::string_view path) {
        return serve_definition_module(path, "quorva.config.js", source, definitions);
      });
  const auto invalid = [](std::string message) {
    return bad_request("InvalidDefinition", std::move(message));
  };
  std::optional<ConcurrencyPermit> slot(std::move(permit));
  return evaluate<ComponentArguments>(
      ctx, std::move(environment), "quorva.config.js", "evaluate", slot,
      EvalOptions{.from_cache = false, .allow_dynamic_imports = true}, [&](Evaluated& e) {
        v8::Isolate* isolate = e.context->GetIsolate();
        v8::Local<v8::Object> ns = namespace_object(e.context, e.module);
        if (!ns->Has(e.context, make_str_val(isolate, "default")).FromMaybe(false)) {
          throw invalid("Definition file is missing a default export");
        }
        std::optional<v8::Local<v8::Value>> def = read(e.context, ns, "default");
        if (!def) throw errors::Error("Failed to get default export");
        if (!(*def)->IsObject()) throw invalid("Default export is not an object");
        std::optional<v8::Local<v8::Value>> callbacks =
            read(e.context, def->As<v8::Object>(), "_onInitCallbacks");
        if (!callbacks) throw errors::Error("Failed to get _onInitCallbacks");
        if (!(*callbacks)->IsObject()) throw invalid("_onInitCallbacks is not an object");
        std::optional<v8::Local<v8::Value>> callback =
            read(e.context, callbacks->As<v8::Object>(), inputs.name);
        if (!callback) throw errors::Error("Failed to get callback");
        if (!(*callback)->IsFunction()) throw invalid("Callback is not a function");

        value::FieldMap fields;
        for (const auto& [identifier, resource] : inputs.args) {
          const value::QuorvaValue* v = resource.value();
          if (v == nullptr)
            throw invalid(fmt::format("Argument {} is not a value", identifier.as_str()));
          fields.emplace(value::FieldName::from_str(identifier.as_str()), *v);
        }
        const std::string args_text =
            value::json_serialize(value::QuorvaObject::try_from(std::move(fields)));
        v8::Local<v8::Value> argv[] = {make_str_val(isolate, args_text)};
        // A callback that throws is the developer's error, with its message and stack.
        JsOutcome<std::optional<v8::Local<v8::Value>>> called = e.scope.with_try_catch(
            [&] { return callback->As<v8::Function>()->Call(e.context, *def, 1, argv); });
        if (auto* error = std::get_if<errors::JsError>(&called))
          throw std::move(*error).into_error();
        const auto& returned = std::get<std::optional<v8::Local<v8::Value>>>(called);
        if (!returned) throw errors::Error("Missing return value from successful function call");
        if (!(*returned)->IsString()) throw invalid("Callback returned non-string value");
        value::QuorvaObject object = value::object_from_internal_json(
            json::parse(from_v8<std::string>(e.context, *returned)));
        ComponentArguments out;
        for (const auto& [name, v] : object) {
          out.insert_or_assign(sync_types::Identifier::from_str(name.as_str()),
                               common::components::Resource(v));
        }
        return out;
      });
}

}  // namespace quorva::isolate

namespace quorva::isolate {
namespace {

common::components::ComponentDefinitionMetadata evaluate_definition(
    RunContext& ctx, const common::components::ComponentDefinitionPath& path,
    const DefinitionModule& module, const EvaluateAppDefinitionsInputs& inputs,
    const EvaluatedDefinitions& results, std::optional<ConcurrencyPermit>& permit) {
  const bool is_app = path.path().empty();
  std::shared_ptr<const EnvironmentVariables> variables;
  if (is_app) {
    // The user's value wins over a system variable of the same name.
    auto merged = std::make_shared<EnvironmentVariables>(inputs.system_environment_variables);
    for (const auto& [name, value] : inputs.user_environment_variables) {
      merged->insert_or_assign(name, value);
    }
    variables = std::move(merged);
  }
  std::vector<common::components::ComponentDefinitionMetadata> definitions;
  for (const auto& [p, metadata] : results) definitions.push_back(metadata);
  auto source = std::make_shared<const V8ModuleSource>(module.source, module.source_map);
  DeployJsEnvironment environment(
      DeployTimeHooks(is_app ? DeployTimeEnvironment::AppDefinition
                             : DeployTimeEnvironment::ComponentDefinition,
                      {}, runtime::UnixTimestamp(), std::move(variables)),
      [source, definitions = std::move(definitions)](std::string_view module_path) {
        return serve_definition_module(module_path, "quorva.config.js", source, definitions);
      });
  const auto invalid = [&](std::string_view reason) { return invalid_export_value(path, reason); };
  return evaluate<common::components::ComponentDefinitionMetadata>(
      ctx, std::move(environment), "quorva.config.js", "evaluate_definition", permit,
      EvalOptions{.from_cache = false, .allow_dynamic_imports = false}, [&](Evaluated& e) {
        v8::Isolate* isolate = e.context->GetIsolate();
        v8::Local<v8::Object> ns = namespace_object(e.context, e.module);
        if (!ns->Has(e.context, make_str_val(isolate, "default")).FromMaybe(false)) {
          throw invalid("missing default export");
        }
        std::optional<v8::Local<v8::Value>> def = read(e.context, ns, "default");
        if (!def) throw errors::Error("Failed to get default export");
        if (!(*def)->IsObject()) throw invalid("the default export is not an object");
        v8::Local<v8::Array> names;
        if (!ns->GetOwnPropertyNames(e.context, static_cast<v8::PropertyFilter>(
                                                    v8::ONLY_ENUMERABLE | v8::SKIP_SYMBOLS))
                 .ToLocal(&names)) {
          throw errors::Error("Failed to get property names");
        }
        if (names->Length() != 1) throw invalid("`quorva.config.ts` has more than one export");
        v8::Local<v8::Object> app = def->As<v8::Object>();
        if (!app->Has(e.context, make_str_val(isolate, "export")).FromMaybe(false)) {
          throw invalid("missing `export` property on the default export of `quorva.config.ts`");
        }
        std::optional<v8::Local<v8::Value>> export_fn = read(e.context, app, "export");
        if (!export_fn) throw errors::Error("Failed to get export function");
        if (!(*export_fn)->IsFunction()) {
          throw invalid(
              "`app.export` (where `app` is the default export of `quorva.config.ts`) is not a "
              "function");
        }
        v8::Local<v8::Value> exported;
        {
          v8::TryCatch caught(isolate);
          if (!export_fn->As<v8::Function>()->Call(e.context, app, 0, nullptr).ToLocal(&exported)) {
            throw errors::Error("Failed to call export function");
          }
        }
        if (!exported->IsObject()) {
          throw invalid(
              "`app.export()` (where `app` is the default export of `quorva.config.ts`) "
              "doesn\u2019t return an object");
        }
        v8::Local<v8::Object> result = exported.As<v8::Object>();
        if (!result
                 ->Set(e.context, make_str_val(isolate, "path"),
                       make_str_val(isolate, path.to_string()))
                 .FromMaybe(false)) {
          throw errors::Error("Failed to set the definition's path");
        }
        std::string text = "<unknown>";
        {
          v8::TryCatch caught(isolate);
          v8::Local<v8::String> json;
          if (v8::JSON::Stringify(e.context, result).ToLocal(&json))
            text = from_v8<std::string>(e.context, json);
        }
        common::components::SerializedComponentDefinitionMetadata serialized;
        try {
          serialized = value::from_json<common::components::SerializedComponentDefinitionMetadata>(
              json::parse(text));
        } catch (const errors::Error& error) {
          throw bad_request("InvalidDefinition",
                            fmt::format("Failed to deserialize {}: {}", text, error.what()));
        }
        try {
          return common::components::ComponentDefinitionMetadata::from_serialized(
              std::move(serialized));
        } catch (const errors::Error& error) {
          throw bad_request("InvalidDefinition", error.what());
        }
      });
}

}  // namespace

EvaluatedDefinitions evaluate_app_definitions_now(RunContext ctx,
                                                  EvaluateAppDefinitionsInputs inputs,
                                                  ConcurrencyPermit permit) {
  using common::components::ComponentDefinitionPath;
  ctx.context_cache.clear();
  std::optional<ConcurrencyPermit> slot(std::move(permit));
  EvaluatedDefinitions results;
  std::set<ComponentDefinitionPath> visiting;
  // Each definition is evaluated after the ones it uses; a definition met again while its own
  // uses are being evaluated is a cycle.
  struct Step {
    ComponentDefinitionPath path;
    bool children_done;
  };
  std::vector<Step> stack{Step{ComponentDefinitionPath(), false}};
  while (!stack.empty()) {
    Step step = std::move(stack.back());
    stack.pop_back();
    if (!step.children_done) {
      if (!visiting.insert(step.path).second) {
        throw bad_request("CyclicImport", "Found cyclic definition dependency");
      }
      stack.push_back(Step{step.path, true});
      for (const auto& [from, to] : inputs.dependency_graph) {
        if (from == step.path) stack.push_back(Step{to, false});
      }
      continue;
    }
    const DefinitionModule* module = nullptr;
    if (step.path.path().empty()) {
      module = &inputs.app_definition;
    } else if (auto it = inputs.component_definitions.find(step.path);
               it != inputs.component_definitions.end()) {
      module = &it->second;
    }
    if (module == nullptr) throw errors::Error("Component definition not found");
    common::components::ComponentDefinitionMetadata metadata =
        evaluate_definition(ctx, step.path, *module, inputs, results, slot);
    visiting.erase(step.path);
    results.insert_or_assign(step.path, std::move(metadata));
  }
  return results;
}

}  // namespace quorva::isolate

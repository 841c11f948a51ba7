#include "udf/validation.h"

// g++ 12 misreads the coroutine frames' sized delete (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>

#include "base/log/log.h"
#include "common/knobs/knobs.h"
#include "common/tracing/span.h"
#include "database/bootstrap_model/components.h"
#include "database/transaction.h"
#include "errors/error_chain.h"
#include "errors/error_metadata.h"
#include "model/components/components_model.h"
#include "model/modules/module_model.h"
#include "udf/args.h"

namespace quorva::udf {

namespace {

namespace cc = common::components;
using common::functions::AllowedVisibility;
using common::functions::UdfType;
using model::modules::ReturnsValidator;

constexpr std::string_view kLogTarget = "udf::validation";

cc::ComponentId must_component(database::Transaction& tx, const cc::ComponentPath& path) {
  auto ids = tx.component_registry().component_path_to_ids(path, tx.reads());
  if (!ids) {
    throw errors::into_error(errors::ErrorMetadata::bad_request(
        "ComponentPathNotFound", fmt::format("Component path '{}' not found", path.to_string())));
  }
  return ids->second;
}

// " in '{path}'" outside the root.
std::string component_part(const cc::ComponentPath& path) {
  return path.is_root() ? std::string() : fmt::format(" in '{}'", path.to_string());
}

std::string version_text(const semver::Version& v) {
  return fmt::format("{}.{}.{}", v.major, v.minor, v.patch);
}

}  // namespace

runtime::Future<Validated<std::pair<ValidatedPathAndArgs, ReturnsValidator>>>
ValidatedPathAndArgs::new_with_returns_validator(database::Transaction& tx,
                                                 cc::PublicFunctionPath path,
                                                 sync_types::SerializedArgs args, UdfType udf_type,
                                                 AllowedVisibility allowed,
                                                 bool allow_pending_args) {
  using Result = Validated<std::pair<ValidatedPathAndArgs, ReturnsValidator>>;
  common::tracing::Span span = common::tracing::Span::enter_with_local_parent(
      "udf::validation::ValidatedPathAndArgs::new_with_returns_validator::{{closure}}");

  // System functions: access alone.
  if (path.udf_path().module().is_system()) {
    cc::ResolvedComponentFunctionPath resolved = [&] {
      if (const auto* e = path.root_export()) {
        return cc::ResolvedComponentFunctionPath{cc::ComponentId::root(), e->path,
                                                 cc::ComponentPath::root()};
      }
      if (const auto* c = path.component()) {
        return cc::ResolvedComponentFunctionPath{must_component(tx, c->component), c->udf_path,
                                                 c->component};
      }
      return *path.resolved_component();
    }();
    VisibilityInfo visibility{resolved.component, true, std::nullopt};
    if (CheckFailure f = visibility.check_access(allowed, tx.identity(), udf_type,
                                                 cc::PublicFunctionPath(resolved))) {
      co_return Result(std::move(*f));
    }
    co_return Result(std::pair(
        ValidatedPathAndArgs{std::move(resolved), std::move(args), std::nullopt, false, visibility},
        ReturnsValidator::unvalidated()));
  }

  if (CheckFailure f = co_await fail_while_not_running(tx)) co_return Result(std::move(*f));

  std::optional<cc::ResolvedComponentFunctionPath> resolved;
  if (const auto* e = path.root_export()) {
    cc::CanonicalizedComponentFunctionPath exported =
        co_await model::components::ComponentsModel(tx).resolve_public_export_path(*e);
    auto ids = tx.component_registry().component_path_to_ids(exported.component, tx.reads());
    if (!ids) throw errors::Error("Component path not found");
    resolved.emplace(
        cc::ResolvedComponentFunctionPath{ids->second, exported.udf_path, exported.component});
  } else if (const auto* c = path.component()) {
    resolved.emplace(cc::ResolvedComponentFunctionPath{must_component(tx, c->component),
                                                       c->udf_path, c->component});
  } else {
    resolved.emplace(*path.resolved_component());
  }

  auto version = co_await udf_version(*resolved, tx);
  if (auto* f = std::get_if<errors::JsError>(&version)) co_return Result(std::move(*f));
  semver::Version npm_version = std::get<semver::Version>(std::move(version));

  auto module = co_await model::modules::ModuleModel(tx).get_metadata_for_function_by_id(*resolved);
  if (!module) co_return Result(missing_or_internal_error(path));
  const model::modules::ModuleMetadata& metadata = (*module)->value();
  std::optional<model::modules::AnalyzedFunction> function =
      metadata.find_analyzed_function(resolved->udf_path);
  if (!function) co_return Result(missing_or_internal_error(path));
  if (!metadata.analyze_result) throw errors::Error("missing analyze_result");
  const bool reuse_context = metadata.analyze_result->reuse_context;

  if (npm_version < MIN_NPM_VERSION_FOR_BETTER_AUTH() && should_block_path(*resolved)) {
    log::warn(kLogTarget, "Blocking betterAuth/ path '{}' for SDK version {} (< 1.28.2)",
              resolved->udf_path.to_string(), version_text(npm_version));
    co_return Result(missing_or_internal_error(path));
  }

  ReturnsValidator returns = resolved->udf_path.module().is_system()
                                 ? ReturnsValidator::unvalidated()
                                 : function->returns();

  Validated<ValidatedPathAndArgs> inner =
      new_inner(allowed, tx, std::move(*resolved), std::move(args), udf_type, allow_pending_args,
                *function, std::move(npm_version), reuse_context);
  if (auto* f = std::get_if<errors::JsError>(&inner)) co_return Result(std::move(*f));
  co_return Result(std::pair(std::get<ValidatedPathAndArgs>(std::move(inner)), std::move(returns)));
}

runtime::Future<Validated<ValidatedPathAndArgs>> ValidatedPathAndArgs::make(
    database::Transaction& tx, cc::PublicFunctionPath path, sync_types::SerializedArgs args,
    UdfType udf_type, AllowedVisibility allowed, bool allow_pending_args) {
  auto r = co_await new_with_returns_validator(tx, std::move(path), std::move(args), udf_type,
                                               allowed, allow_pending_args);
  if (auto* f = std::get_if<errors::JsError>(&r))
    co_return Validated<ValidatedPathAndArgs>(std::move(*f));
  co_return Validated<ValidatedPathAndArgs>(
      std::move(std::get<std::pair<ValidatedPathAndArgs, ReturnsValidator>>(r).first));
}

Validated<ValidatedPathAndArgs> ValidatedPathAndArgs::new_inner(
    AllowedVisibility allowed, database::Transaction& tx, cc::ResolvedComponentFunctionPath path,
    sync_types::SerializedArgs args, UdfType udf_type, bool allow_pending_args,
    const model::modules::AnalyzedFunction& function, std::optional<semver::Version> npm_version,
    bool reuse_context) {
  VisibilityInfo visibility{path.component, false, function.visibility()};
  if (CheckFailure f =
          visibility.check_access(allowed, tx.identity(), udf_type, cc::PublicFunctionPath(path))) {
    return std::move(*f);
  }

  if (function.udf_type() != udf_type) {
    std::string msg = fmt::format("Trying to execute {}{} as {}, but it is defined as {}.",
                                  path.udf_path.to_string(), component_part(path.component_path),
                                  common::functions::to_string(udf_type),
                                  common::functions::to_string(function.udf_type()));
    if (common::knobs::UDF_404_ON_BAD_PATH.get()) {
      throw errors::into_error(
          errors::ErrorMetadata::not_found("FunctionPathWrongType", std::move(msg)));
    }
    return errors::JsError(std::move(msg));
  }

  tx.take_table_mapping_dep();
  value::NamespacedTableMapping mapping = tx.table_mapping_no_deps().namespace_view(
      model::modules::component_namespace(path.component));

  std::vector<json::Value> values = args.into_args();
  model::modules::ArgsValidator validator = function.args();
  model::modules::ValidatorFailure rejected;
  if (allow_pending_args) {
    auto parsed = parse_pending_udf_args(path.udf_path, std::move(values));
    if (auto* f = std::get_if<errors::JsError>(&parsed)) return std::move(*f);
    const auto& pending = std::get<std::vector<value::PendingValue>>(parsed);
    if (auto f = validate_pending_udf_args_size(path.udf_path, pending)) return std::move(*f);
    rejected = validator.check_pending_args(pending, mapping, tx.virtual_system_mapping());
  } else {
    auto parsed = parse_udf_args(path.udf_path, std::move(values));
    if (auto* f = std::get_if<errors::JsError>(&parsed)) return std::move(*f);
    const auto& array = std::get<value::QuorvaArray>(parsed);
    if (auto f = validate_udf_args_size(path.udf_path, array)) return std::move(*f);
    rejected = validator.check_args(array, mapping, tx.virtual_system_mapping());
  }
  if (rejected) return errors::JsError("ArgumentValidationError: " + rejected->message);

  return ValidatedPathAndArgs{std::move(path), std::move(args), std::move(npm_version),
                              reuse_context, visibility};
}

runtime::Future<Validated<std::pair<ValidatedHttpPath, bool>>> ValidatedHttpPath::make(
    database::Transaction& tx, cc::ComponentPath component,
    sync_types::CanonicalizedUdfPath udf_path) {
  using Result = Validated<std::pair<ValidatedHttpPath, bool>>;
  if (CheckFailure f = co_await fail_while_not_running(tx)) co_return Result(std::move(*f));
  auto ids = tx.component_registry().component_path_to_ids(component, tx.reads());
  if (!ids) throw errors::Error("Component path not found");
  cc::ResolvedComponentFunctionPath path{ids->second, std::move(udf_path), std::move(component)};
  auto version = co_await udf_version(path, tx);
  if (auto* f = std::get_if<errors::JsError>(&version)) co_return Result(std::move(*f));
  auto module = co_await model::modules::ModuleModel(tx).get_metadata_for_function_by_id(path);
  bool reuse_context = module && (*module)->value().analyze_result &&
                       (*module)->value().analyze_result->reuse_context;
  co_return Result(
      std::pair(ValidatedHttpPath{std::move(path), std::get<semver::Version>(std::move(version))},
                reuse_context));
}

runtime::Future<std::pair<cc::CanonicalizedComponentFunctionPath, value::QuorvaArray>>
validate_schedule_args(cc::CanonicalizedComponentFunctionPath path, std::vector<json::Value> args,
                       runtime::UnixTimestamp scheduled_ts, runtime::UnixTimestamp now,
                       database::Transaction& tx) {
  // Five years of 366 days.
  constexpr double kMaxDelaySecs = 158112000.0;
  auto secs = [](runtime::UnixTimestamp t) {
    return static_cast<double>(t.seconds()) + static_cast<double>(t.subsec_nanos()) / 1e9;
  };
  const double delay = secs(scheduled_ts) - secs(now);
  if (delay > kMaxDelaySecs || delay < -kMaxDelaySecs) {
    throw errors::into_error(errors::ErrorMetadata::bad_request(
        "InvalidScheduledFunctionDelay",
        fmt::format("{} is more than 5 years in the {}", scheduled_ts.debug_string(),
                    delay > 0 ? "future" : "past")));
  }

  auto parsed = parse_udf_args(path.udf_path, std::move(args));
  if (auto* f = std::get_if<errors::JsError>(&parsed)) throw std::move(*f).into_error();

  auto [component, module_path] =
      database::bootstrap_model::BootstrapComponentsModel(tx).function_path_to_module(path);
  auto module = co_await model::modules::ModuleModel(tx).get_metadata(component, module_path);
  if (!module) {
    throw errors::into_error(errors::ErrorMetadata::bad_request(
        "InvalidScheduledFunction",
        fmt::format("Attempted to schedule function at nonexistent path: {}{}",
                    path.component.is_root() ? std::string() : path.component.to_string() + " ",
                    module_path.as_str())));
  }
  const model::modules::ModuleMetadata& metadata = (*module)->value();
  if (metadata.analyze_result) {
    bool found = false;
    for (const auto& f : metadata.analyze_result->functions) {
      if (f.name() == path.udf_path.function_name()) {
        found = true;
        break;
      }
    }
    if (!found) {
      throw errors::into_error(errors::ErrorMetadata::bad_request(
          "InvalidScheduledFunction",
          fmt::format("Attempted to schedule function, but no exported function {} found in the "
                      "file: {}{}. Did you forget to export it?",
                      path.udf_path.function_name().as_str(), module_path.as_str(),
                      component_part(path.component))));
    }
  }
  co_return std::pair(std::move(path), std::get<value::QuorvaArray>(std::move(parsed)));
}

}  // namespace quorva::udf

#include "node_executor/executor.h"

#include <chrono>

#include "base/error/error.h"
#include "value/base64.h"

namespace quorva::node_executor {

namespace {

json::Value optional_text(const std::optional<std::string>& text) {
  return text ? json::Value(*text) : json::Value();
}

// Sorted by name, as the map keeps them.
json::Value environment_to_json(const EnvironmentVariables& variables) {
  json::Array out;
  out.reserve(variables.size());
  for (const auto& [name, value] : variables) {
    out.emplace_back(json::Object{{"name", name.as_str()}, {"value", value.as_str()}});
  }
  return out;
}

json::Value execute_to_json(const ExecuteActionRequest& execute) {
  const ExecuteRequest& r = execute.request;
  if (!r.path.component.is_root()) {
    throw errors::Error("Condition failed: `path.component.is_root()`");
  }
  json::Object udf_path{{"canonicalizedPath", r.path.udf_path.module().as_str()},
                        {"function", r.path.udf_path.function_name().as_str()}};
  const double timeout_secs = std::chrono::duration<double>(execute.timeout).count();
  json::Object deployment{{"name", execute.deployment.name},
                          {"region", optional_text(execute.deployment.region)},
                          {"class", common::types::to_json(execute.deployment.deployment_class)}};
  json::Object out;
  out.reserve(15);
  out.push_back("type", "execute");
  out.push_back("udfPath", std::move(udf_path));
  out.push_back("args", r.args.get());
  out.push_back("sourcePackage", r.source_package.to_json());
  out.push_back("backendAddress", execute.backend_address);
  out.push_back("timeoutSecs", json::Value(timeout_secs));
  out.push_back("backendCallbackToken", r.callback_token);
  out.push_back("authHeader", optional_text(r.auth_header));
  out.push_back("userIdentity", r.user_identity ? r.user_identity->to_json() : json::Value());
  out.push_back("environmentVariables", environment_to_json(r.environment_variables));
  out.push_back("npmVersion", r.npm_version ? json::Value(r.npm_version->to_string()) : json::Value());
  out.push_back("executionContext", r.context.to_json());
  out.push_back("encodedParentTrace", optional_text(r.encoded_parent_trace));
  out.push_back("deployment", std::move(deployment));
  return out;
}

json::Value analyze_to_json(const AnalyzeRequest& analyze) {
  return json::Object{{"type", "analyze"},
                      {"sourcePackage", analyze.source_package.to_json()},
                      {"environmentVariables", environment_to_json(analyze.environment_variables)}};
}

json::Value build_deps_to_json(const BuildDepsRequest& build) {
  json::Array deps;
  deps.reserve(build.deps.size());
  for (const auto& dep : build.deps) {
    deps.emplace_back(json::Object{{"package", dep.package}, {"version", dep.version}});
  }
  return json::Object{
      {"type", "build_deps"}, {"uploadUrl", build.upload_url}, {"deps", std::move(deps)}};
}

}  // namespace

json::Value Package::to_json() const {
  return json::Object{{"uri", uri},
                      {"key", key.as_str()},
                      {"sha256", value::base64::encode_urlsafe(sha256.span())}};
}

json::Value SourcePackage::to_json() const {
  json::Value bundled = bundled_source.to_json();
  const json::Object& b = bundled.as_object();
  json::Object out;
  out.reserve(5);
  out.push_back("uri", *b.find("uri"));
  out.push_back("key", *b.find("key"));
  out.push_back("sha256", *b.find("sha256"));
  out.push_back("bundled_source", std::move(bundled));
  out.push_back("external_deps", external_deps ? external_deps->to_json() : json::Value());
  return out;
}

json::Value ExecutorRequest::to_json() const {
  struct Visitor {
    json::Value operator()(const ExecuteActionRequest& r) const { return execute_to_json(r); }
    json::Value operator()(const AnalyzeRequest& r) const { return analyze_to_json(r); }
    json::Value operator()(const BuildDepsRequest& r) const { return build_deps_to_json(r); }
  };
  return std::visit(Visitor{}, request);
}

std::string_view ExecutorRequest::type() const {
  static constexpr std::string_view kTypes[] = {"execute", "analyze", "build_deps"};
  return kTypes[request.index()];
}

}  // namespace quorva::node_executor

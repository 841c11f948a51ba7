#include "common/types/deployment.h"

#include <string>

#include "base/error/error.h"

namespace quorva::common::types {

std::string_view display(UserStopState s) noexcept {
  return s == UserStopState::Paused ? "paused" : "none";
}

std::optional<UserStopState> parse_user_stop_state(std::string_view text) noexcept {
  if (text == "none") return UserStopState::None;
  if (text == "paused") return UserStopState::Paused;
  return std::nullopt;
}

std::string_view display(OldBackendState s) noexcept {
  return s == OldBackendState::Paused ? "paused" : "running";
}

std::optional<OldBackendState> parse_old_backend_state(std::string_view text) noexcept {
  if (text == "paused") return OldBackendState::Paused;
  if (text == "running") return OldBackendState::Running;
  return std::nullopt;
}

OldBackendState old_backend_state_from_str(std::string_view text) {
  if (auto s = parse_old_backend_state(text)) return *s;
  throw errors::Error("unknown backend state: " + std::string(text));
}

std::string_view display(DeploymentType t) noexcept {
  switch (t) {
    case DeploymentType::Dev:
      return "dev";
    case DeploymentType::Prod:
      return "prod";
    case DeploymentType::Preview:
      return "preview";
    case DeploymentType::Custom:
      return "custom";
  }
  return "dev";
}

std::optional<DeploymentType> parse_deployment_type(std::string_view text) noexcept {
  for (DeploymentType t : {DeploymentType::Dev, DeploymentType::Prod, DeploymentType::Preview,
                           DeploymentType::Custom}) {
    if (display(t) == text) return t;
  }
  return std::nullopt;
}

json::Value to_json(DeploymentType t) { return json::Value(display(t)); }

json::Value deployment_type_schema() {
  json::Array values;
  for (DeploymentType t : {DeploymentType::Dev, DeploymentType::Prod, DeploymentType::Preview,
                           DeploymentType::Custom}) {
    values.emplace_back(display(t));
  }
  json::Object o;
  o.push_back("type", json::Value("string"));
  o.push_back("enum", json::Value(std::move(values)));
  return json::Value(std::move(o));
}

std::string_view display(DeploymentClass c) noexcept {
  switch (c) {
    case DeploymentClass::S16:
      return "s16";
    case DeploymentClass::S256:
      return "s256";
    case DeploymentClass::D1024:
      return "d1024";
    case DeploymentClass::D2048:
      return "d2048";
  }
  return "s16";
}

json::Value to_json(DeploymentClass c) { return json::Value(display(c)); }

void write_json(DeploymentClass c, json::Writer& w) { w.string(display(c)); }

}  // namespace quorva::common::types

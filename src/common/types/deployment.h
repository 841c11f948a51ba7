#pragma once
// The states, types and classes of a deployment, with their text forms.
#include <optional>
#include <ostream>
#include <string_view>

#include "base/json/json.h"

namespace quorva::common::types {

// The stop state a user sets on a deployment: "none" or "paused".
enum class UserStopState { None, Paused };
std::string_view display(UserStopState s) noexcept;
// Exact, case-sensitive texts only; nothing for any other text.
std::optional<UserStopState> parse_user_stop_state(std::string_view text) noexcept;
inline std::ostream& operator<<(std::ostream& os, UserStopState s) { return os << display(s); }

// The deployment state the audit log records for a change of state: "paused" or "running".
enum class OldBackendState { Paused, Running };
std::string_view display(OldBackendState s) noexcept;
// Exact texts only ("Paused" is not a state); nothing for any other text.
std::optional<OldBackendState> parse_old_backend_state(std::string_view text) noexcept;
// As `parse_old_backend_state`, throwing the plain error "unknown backend state: {text}".
OldBackendState old_backend_state_from_str(std::string_view text);
inline std::ostream& operator<<(std::ostream& os, OldBackendState s) { return os << display(s); }

// "dev", "prod", "preview", "custom".
enum class DeploymentType { Dev, Prod, Preview, Custom };
std::string_view display(DeploymentType t) noexcept;
// Exact, case-sensitive texts only; nothing for any other text.
std::optional<DeploymentType> parse_deployment_type(std::string_view text) noexcept;
// The value of the deployment-type tag of error reports: the same text.
inline std::string_view as_sentry_tag(DeploymentType t) noexcept { return display(t); }
// A JSON string of the text.
json::Value to_json(DeploymentType t);
// The HTTP API document's schema: {"type": "string", "enum": ["dev", "prod", "preview", "custom"]}.
json::Value deployment_type_schema();
inline std::ostream& operator<<(std::ostream& os, DeploymentType t) { return os << display(t); }

// "s16", "s256", "d1024", "d2048".
enum class DeploymentClass { S16, S256, D1024, D2048 };
std::string_view display(DeploymentClass c) noexcept;
// A JSON string of the text (as a tree, or written straight into a JSON text).
json::Value to_json(DeploymentClass c);
void write_json(DeploymentClass c, json::Writer& w);
inline std::ostream& operator<<(std::ostream& os, DeploymentClass c) { return os << display(c); }

}  // namespace quorva::common::types

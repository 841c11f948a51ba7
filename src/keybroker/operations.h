#pragma once
// The administrative operations an admin identity may be allowed (`DeploymentOp`) and the
// permission check in front of every administrative entry point (`require_operation`).
//
// An operation's serialized name equals its declared name ("ViewData"); each maps to the role
// statement action that permission errors show ("deployment:data:view"). An admin identity
// lists the names it is allowed; an empty list allows every operation.
#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "common/identity/identity.h"
#include "errors/error_metadata.h"

namespace quorva::keybroker {

enum class DeploymentOp : uint8_t {
  Deploy,
  ViewEnvironmentVariables,
  WriteEnvironmentVariables,
  PauseDeployment,
  UnpauseDeployment,
  ViewLogs,
  ViewMetrics,
  ViewIntegrations,
  WriteIntegrations,
  ViewData,
  WriteData,
  ViewBackups,
  CreateBackups,
  DownloadBackups,
  DeleteBackups,
  ImportBackups,
  ActAsUser,
  RunInternalQueries,
  RunInternalMutations,
  RunInternalActions,
  RunTestQuery,
  ViewAuditLog,
  ViewUsageLimits,
  WriteUsageLimits,
  ViewUsage,
};

inline constexpr size_t kDeploymentOpCount = 25;

// Every operation in declaration order.
const std::array<DeploymentOp, kDeploymentOpCount>& all_deployment_ops();
// What a read-only admin key allows, in order.
const std::array<DeploymentOp, 12>& read_only_deployment_ops();

// "ViewData".
std::string_view to_string(DeploymentOp op);
// Exactly one of the 25 names; none otherwise.
std::optional<DeploymentOp> deployment_op_from_str(std::string_view name);
// "deployment:data:view".
std::string_view deployment_op_action(DeploymentOp op);

// Forbidden "BadDeployKey": "The provided deploy key was invalid for deployment '{}'. ..." with a
// name, "The provided deploy key was invalid for this deployment. ..." without.
errors::ErrorMetadata bad_admin_key_error(std::optional<std::string_view> deployment_name);

// Whether the admin's list allows `op` (an empty list allows everything); expiry is not checked
// here (see keybroker/identity.h).
bool is_operation_allowed(const common::identity::AdminIdentity& admin, DeploymentOp op);

// Passes the system identity for every operation and an admin (or an admin acting as a user)
// whose list allows it and that has not expired at `now` (else `AdminIdentityExpired`, see
// keybroker/identity.h); throws Forbidden "OperationNotPermitted" ("You do not have permission
// to perform this operation ({action})."), and `bad_admin_key_error` without a name for users and
// unknown callers.
void require_operation(const common::identity::Identity& identity, DeploymentOp op,
                       std::chrono::system_clock::time_point now);
// The same without the expiry check: for checks inside one request, whose identity was
// established (and is fresh) when the request was authenticated.
void require_operation(const common::identity::Identity& identity, DeploymentOp op);

}  // namespace quorva::keybroker

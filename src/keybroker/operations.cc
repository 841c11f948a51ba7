#include "keybroker/operations.h"

#include <fmt/format.h>

#include <variant>

#include "errors/error_chain.h"
#include "keybroker/identity.h"

namespace quorva::keybroker {

namespace {

struct OpInfo {
  DeploymentOp op;
  std::string_view name;
  std::string_view action;
};

constexpr std::array<OpInfo, kDeploymentOpCount> kOps{{
    {DeploymentOp::Deploy, "Deploy", "deployment:deploy"},
    {DeploymentOp::ViewEnvironmentVariables, "ViewEnvironmentVariables", "deployment:env:view"},
    {DeploymentOp::WriteEnvironmentVariables, "WriteEnvironmentVariables", "deployment:env:write"},
    {DeploymentOp::PauseDeployment, "PauseDeployment", "deployment:pause"},
    {DeploymentOp::UnpauseDeployment, "UnpauseDeployment", "deployment:unpause"},
    {DeploymentOp::ViewLogs, "ViewLogs", "deployment:logs:view"},
    {DeploymentOp::ViewMetrics, "ViewMetrics", "deployment:metrics:view"},
    {DeploymentOp::ViewIntegrations, "ViewIntegrations", "deployment:integrations:view"},
    {DeploymentOp::WriteIntegrations, "WriteIntegrations", "deployment:integrations:write"},
    {DeploymentOp::ViewData, "ViewData", "deployment:data:view"},
    {DeploymentOp::WriteData, "WriteData", "deployment:data:write"},
    {DeploymentOp::ViewBackups, "ViewBackups", "deployment:backups:view"},
    {DeploymentOp::CreateBackups, "CreateBackups", "deployment:backups:create"},
    {DeploymentOp::DownloadBackups, "DownloadBackups", "deployment:backups:download"},
    {DeploymentOp::DeleteBackups, "DeleteBackups", "deployment:backups:delete"},
    {DeploymentOp::ImportBackups, "ImportBackups", "deployment:backups:import"},
    {DeploymentOp::ActAsUser, "ActAsUser", "deployment:functions:actAsUser"},
    {DeploymentOp::RunInternalQueries, "RunInternalQueries",
     "deployment:functions:runInternalQueries"},
    {DeploymentOp::RunInternalMutations, "RunInternalMutations",
     "deployment:functions:runInternalMutations"},
    {DeploymentOp::RunInternalActions, "RunInternalActions",
     "deployment:functions:runInternalActions"},
    {DeploymentOp::RunTestQuery, "RunTestQuery", "deployment:functions:runTestQuery"},
    {DeploymentOp::ViewAuditLog, "ViewAuditLog", "deployment:auditLog:view"},
    {DeploymentOp::ViewUsageLimits, "ViewUsageLimits", "deployment:usageLimits:view"},
    {DeploymentOp::WriteUsageLimits, "WriteUsageLimits", "deployment:usageLimits:write"},
    {DeploymentOp::ViewUsage, "ViewUsage", "deployment:usage:view"},
}};

const OpInfo& info(DeploymentOp op) { return kOps[static_cast<size_t>(op)]; }

constexpr std::string_view kBadKeySuffix =
    "Double check that the environment this key was generated for matches the desired "
    "deployment.";

}  // namespace

const std::array<DeploymentOp, kDeploymentOpCount>& all_deployment_ops() {
  static const std::array<DeploymentOp, kDeploymentOpCount> ops = [] {
    std::array<DeploymentOp, kDeploymentOpCount> out{};
    for (size_t i = 0; i < kDeploymentOpCount; ++i) out[i] = kOps[i].op;
    return out;
  }();
  return ops;
}

const std::array<DeploymentOp, 12>& read_only_deployment_ops() {
  static constexpr std::array<DeploymentOp, 12> ops{DeploymentOp::ViewEnvironmentVariables,
                                                    DeploymentOp::ViewLogs,
                                                    DeploymentOp::ViewMetrics,
                                                    DeploymentOp::ViewIntegrations,
                                                    DeploymentOp::ViewData,
                                                    DeploymentOp::ViewBackups,
                                                    DeploymentOp::DownloadBackups,
                                                    DeploymentOp::RunInternalQueries,
                                                    DeploymentOp::RunTestQuery,
                                                    DeploymentOp::ViewAuditLog,
                                                    DeploymentOp::ViewUsageLimits,
                                                    DeploymentOp::ViewUsage};
  return ops;
}

std::string_view to_string(DeploymentOp op) { return info(op).name; }

std::optional<DeploymentOp> deployment_op_from_str(std::string_view name) {
  for (const OpInfo& i : kOps) {
    if (i.name == name) return i.op;
  }
  return std::nullopt;
}

std::string_view deployment_op_action(DeploymentOp op) { return info(op).action; }

errors::ErrorMetadata bad_admin_key_error(std::optional<std::string_view> deployment_name) {
  std::string msg = deployment_name
                        ? fmt::format("The provided deploy key was invalid for deployment '{}'. {}",
                                      *deployment_name, kBadKeySuffix)
                        : fmt::format("The provided deploy key was invalid for this deployment. {}",
                                      kBadKeySuffix);
  return errors::ErrorMetadata::forbidden("BadDeployKey", std::move(msg));
}

bool is_operation_allowed(const common::identity::AdminIdentity& admin, DeploymentOp op) {
  return admin.allowed_operations.empty() ||
         admin.allowed_operations.contains(std::string(to_string(op)));
}

namespace {

void require(const common::identity::Identity& identity, DeploymentOp op,
             std::optional<std::chrono::system_clock::time_point> now) {
  using common::identity::Identity;
  const common::identity::AdminIdentity* admin = nullptr;
  const Identity::Variant& v = identity.variant();
  if (std::holds_alternative<Identity::System>(v)) return;
  if (const auto* a = std::get_if<Identity::InstanceAdmin>(&v)) admin = &a->admin;
  if (const auto* a = std::get_if<Identity::ActingUser>(&v)) admin = &a->admin;
  if (admin == nullptr) throw errors::into_error(bad_admin_key_error(std::nullopt));
  if (now ? is_operation_allowed(*admin, op, *now) : is_operation_allowed(*admin, op)) return;
  throw errors::into_error(errors::ErrorMetadata::forbidden(
      "OperationNotPermitted",
      fmt::format("You do not have permission to perform this operation ({}).",
                  deployment_op_action(op))));
}

}  // namespace

void require_operation(const common::identity::Identity& identity, DeploymentOp op,
                       std::chrono::system_clock::time_point now) {
  require(identity, op, now);
}

void require_operation(const common::identity::Identity& identity, DeploymentOp op) {
  require(identity, op, std::nullopt);
}

}  // namespace quorva::keybroker

#include "isolate/environment/action/metadata_syscalls.h"

#include <string_view>
#include <variant>

#include "base/log/log.h"
#include "errors/error_chain.h"
#include "isolate/environment/helpers/syscall_results.h"
#include "isolate/metrics.h"

namespace quorva::isolate::action {
namespace {

constexpr std::string_view kTarget = "isolate::environment::action";

using common::identity::Identity;

}  // namespace

JsonString async_syscall_getRequestMetadata(const ActionServices& services) {
  RequestMetadataJson out;
  if (services.context.has_value()) out = request_metadata_json(*services.context);
  if (const auto* user = std::get_if<Identity::User>(&services.identity.variant())) {
    out.auth_token = user->user.raw_token.as_str();
  }
  return JsonString(to_json_text(out));
}

JsonString async_syscall_getFunctionMetadata(const ActionServices& services) {
  return JsonString(to_json_text(function_metadata_json(services.function_path)));
}

JsonString async_syscall_getDeploymentMetadata(const ActionServices& services) {
  return JsonString(to_json_text(DeploymentMetadataJson{
      services.deployment_name, services.deployment_region, services.deployment_class}));
}

JsonString user_identity(const Identity& identity) {
  sync_types::SharedUserIdentityAttributes attributes;
  if (const auto* user = std::get_if<Identity::User>(&identity.variant())) {
    attributes = user->user.attributes;
  } else if (const auto* acting = std::get_if<Identity::ActingUser>(&identity.variant())) {
    attributes = acting->attributes;
  } else if (const auto* unknown = std::get_if<Identity::Unknown>(&identity.variant())) {
    if (unknown->error.has_value()) {
      log_http_action_with_unknown_identity();
      log::info(kTarget, "Http Action called getUserIdentity with unknown identity: {}",
                unknown->error->short_msg.view());
      throw errors::into_error(*unknown->error);
    }
  }
  if (attributes == nullptr) return JsonString::null();
  return JsonString::from_json(attributes->to_json());
}

}  // namespace quorva::isolate::action

#include "model/backend_info/types.h"

#include "base/error/error.h"

namespace quorva::model::backend_info {

BackendInfoPersisted BackendInfoPersisted::from_serialized(Serialized s) {
  std::optional<DeploymentType> type = common::types::parse_deployment_type(s.deployment_type);
  if (!type) throw errors::Error("Matching variant not found");
  BackendInfoPersisted out;
  out.org = s.org;
  out.project = s.project;
  out.instance = s.instance;
  out.deployment_type = *type;
  out.deployment_ref = std::move(s.deployment_ref);
  // Only the low 32 bits are kept, as the stored value was always meant to be a 32-bit count.
  out.provision_concurrency = static_cast<int32_t>(
      static_cast<uint32_t>(static_cast<uint64_t>(s.provision_concurrency.value_or(0))));
  out.project_name = std::move(s.project_name);
  out.project_slug = std::move(s.project_slug);
  out.send_logs_to_client = s.send_logs_to_client;
  return out;
}

}  // namespace quorva::model::backend_info

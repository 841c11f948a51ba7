#pragma once
// The record of `_backend_info`: where the deployment belongs (organisation, project, deployment)
// and what it is. The server only reads it; a row comes into the store from outside.
//
// Stored keys, in order: "org", "project", "instance" (Int64, required), "deploymentType"
// (string, required: "dev", "prod", "preview" or "custom", matched exactly, else "Matching
// variant not found"), then the optional "deploymentRef", "provisionConcurrency",
// "projectName", "projectSlug", "sendLogsToClient" (absent or null: none). Undeclared keys are
// skipped. There is no conversion back to the stored form.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "common/types/deployment.h"
#include "value/record.h"

namespace quorva::model::backend_info {

using common::types::DeploymentType;

struct SerializedBackendInfo {
  int64_t org = 0;
  int64_t project = 0;
  int64_t instance = 0;
  std::string deployment_type;
  std::optional<std::string> deployment_ref;
  std::optional<int64_t> provision_concurrency;
  std::optional<std::string> project_name;
  std::optional<std::string> project_slug;
  std::optional<bool> send_logs_to_client;

  static constexpr std::string_view kRecordName = "SerializedBackendInfo";
  static constexpr auto record_fields() {
    using S = SerializedBackendInfo;
    return std::tuple(value::field("org", &S::org), value::field("project", &S::project),
                      value::field("instance", &S::instance),
                      value::field("deploymentType", &S::deployment_type),
                      value::field("deploymentRef", &S::deployment_ref),
                      value::field("provisionConcurrency", &S::provision_concurrency),
                      value::field("projectName", &S::project_name),
                      value::field("projectSlug", &S::project_slug),
                      value::field("sendLogsToClient", &S::send_logs_to_client));
  }
};

struct BackendInfoPersisted {
  int64_t org = 0;
  int64_t project = 0;
  int64_t instance = 0;
  DeploymentType deployment_type = DeploymentType::Dev;
  std::optional<std::string> deployment_ref;
  // The low 32 bits of the stored value; 0 when absent or null.
  int32_t provision_concurrency = 0;
  std::optional<std::string> project_name;
  std::optional<std::string> project_slug;
  std::optional<bool> send_logs_to_client;

  using Serialized = SerializedBackendInfo;
  static BackendInfoPersisted from_serialized(Serialized s);

  friend bool operator==(const BackendInfoPersisted&, const BackendInfoPersisted&) = default;
};

}  // namespace quorva::model::backend_info

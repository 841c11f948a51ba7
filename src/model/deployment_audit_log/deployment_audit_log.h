#pragma once
// The deployment audit log `_deployment_audit_log` and its settings `_audit_log_config`.
//
// The audit log's own rows come with their model; until then such a document is checked only to
// be an object. A `_audit_log_config` document must read as an `AuditLogConfig`.
#include <vector>

#include "database/bootstrap_model/defaults.h"
#include "database/system_query/system_table.h"
#include "model/deployment_audit_log/audit_log_config.h"
#include "value/table_name.h"

namespace quorva::model::deployment_audit_log {

struct DeploymentAuditLogsTable;
struct AuditLogConfigTable;

const database::SystemIndex<DeploymentAuditLogsTable>&
DEPLOYMENT_AUDIT_LOG_BY_ACTION_AND_CREATION_TIME();

// `_deployment_audit_log`: `by_action_and_creation_time` [action, _creationTime].
struct DeploymentAuditLogsTable {
  using Metadata = database::bootstrap_model::UncheckedSystemRecord;
  static value::TableName table_name();
  static std::vector<database::SystemIndex<DeploymentAuditLogsTable>> indexes();
};

// `_audit_log_config`: no own indexes.
struct AuditLogConfigTable {
  using Metadata = AuditLogConfig;
  static value::TableName table_name();
  static std::vector<database::SystemIndex<AuditLogConfigTable>> indexes() { return {}; }
};

}  // namespace quorva::model::deployment_audit_log

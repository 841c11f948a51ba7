#pragma once
// The deployment audit log `_deployment_audit_log` and its settings `_audit_log_config`.
//
// A `_deployment_audit_log` document must read as an audit event (its `action` and `metadata`);
// a `_audit_log_config` document must read as an `AuditLogConfig`.
#include <vector>

#include "database/bootstrap_model/defaults.h"
#include "database/system_query/system_table.h"
#include "model/deployment_audit_log/audit_log_config.h"
#include "model/deployment_audit_log/types.h"
#include "value/field_name.h"
#include "value/table_name.h"

namespace quorva::model::deployment_audit_log {

struct DeploymentAuditLogsTable;
struct AuditLogConfigTable;

// The field path `action`, built once.
const value::FieldPath& ACTION_FIELD();
const database::SystemIndex<DeploymentAuditLogsTable>&
DEPLOYMENT_AUDIT_LOG_BY_ACTION_AND_CREATION_TIME();
inline const database::SystemIndex<DeploymentAuditLogsTable>& AUDIT_LOG_INDEX_BY_ACTION() {
  return DEPLOYMENT_AUDIT_LOG_BY_ACTION_AND_CREATION_TIME();
}

// `_deployment_audit_log`: `by_action_and_creation_time` [action, _creationTime].
struct DeploymentAuditLogsTable {
  using Metadata = DeploymentAuditLogRow;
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

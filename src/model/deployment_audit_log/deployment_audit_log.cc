#include "model/deployment_audit_log/deployment_audit_log.h"

#include "common/document/resolved_document.h"
#include "model/builtin.h"

namespace quorva::model::deployment_audit_log {

value::TableName DeploymentAuditLogsTable::table_name() {
  static const value::TableName name = builtin_table_name("_deployment_audit_log");
  return name;
}

const value::FieldPath& ACTION_FIELD() {
  static const value::FieldPath field = builtin_field("action");
  return field;
}

const database::SystemIndex<DeploymentAuditLogsTable>&
DEPLOYMENT_AUDIT_LOG_BY_ACTION_AND_CREATION_TIME() {
  static const auto index = database::SystemIndex<DeploymentAuditLogsTable>::builtin(
      "by_action_and_creation_time",
      {ACTION_FIELD(), common::document::CREATION_TIME_FIELD_PATH()});
  return index;
}

std::vector<database::SystemIndex<DeploymentAuditLogsTable>> DeploymentAuditLogsTable::indexes() {
  return {DEPLOYMENT_AUDIT_LOG_BY_ACTION_AND_CREATION_TIME()};
}

value::TableName AuditLogConfigTable::table_name() {
  static const value::TableName name = builtin_table_name("_audit_log_config");
  return name;
}

}  // namespace quorva::model::deployment_audit_log

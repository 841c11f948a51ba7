#include "model/exports/exports.h"

#include "common/document/resolved_document.h"
#include "model/builtin.h"

namespace quorva::model::exports {

value::TableName ExportsTable::table_name() {
  static const value::TableName name = builtin_table_name("_exports");
  return name;
}

const database::SystemIndex<ExportsTable>& EXPORTS_BY_STATE_AND_TS_INDEX() {
  static const auto index = database::SystemIndex<ExportsTable>::builtin(
      "by_state_and_ts", {builtin_field("state"), builtin_field("start_ts")});
  return index;
}

const database::SystemIndex<ExportsTable>& EXPORTS_BY_REQUESTOR() {
  static const auto index = database::SystemIndex<ExportsTable>::builtin(
      "by_requestor", {builtin_field("requestor"), common::document::CREATION_TIME_FIELD_PATH()});
  return index;
}

std::vector<database::SystemIndex<ExportsTable>> ExportsTable::indexes() {
  return {EXPORTS_BY_STATE_AND_TS_INDEX(), EXPORTS_BY_REQUESTOR()};
}

}  // namespace quorva::model::exports

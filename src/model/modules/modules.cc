#include "model/modules/modules.h"

#include "common/document/resolved_document.h"
#include "model/builtin.h"

namespace quorva::model::modules {

value::TableName ModulesTable::table_name() {
  static const value::TableName name = builtin_table_name("_modules");
  return name;
}

const database::SystemIndex<ModulesTable>& MODULES_BY_PATH_INDEX() {
  static const auto index =
      database::SystemIndex<ModulesTable>::builtin("by_path", {builtin_field("path")});
  return index;
}

std::vector<database::SystemIndex<ModulesTable>> ModulesTable::indexes() {
  return {MODULES_BY_PATH_INDEX()};
}

}  // namespace quorva::model::modules

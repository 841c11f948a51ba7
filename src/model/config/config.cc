#include "model/config/config.h"

#include "common/document/resolved_document.h"
#include "model/builtin.h"

namespace quorva::model::config {

value::TableName UdfConfigTable::table_name() {
  static const value::TableName name = builtin_table_name("_udf_config");
  return name;
}

}  // namespace quorva::model::config

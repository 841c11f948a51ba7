#include "model/log_sinks/log_sinks.h"

#include "common/document/resolved_document.h"
#include "model/builtin.h"

namespace quorva::model::log_sinks {

value::TableName LogSinksTable::table_name() {
  static const value::TableName name = builtin_table_name("_log_sinks");
  return name;
}

}  // namespace quorva::model::log_sinks

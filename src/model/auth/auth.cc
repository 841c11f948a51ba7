#include "model/auth/auth.h"

#include "common/document/resolved_document.h"
#include "model/builtin.h"

namespace quorva::model::auth {

value::TableName AuthTable::table_name() {
  static const value::TableName name = builtin_table_name("_auth");
  return name;
}

}  // namespace quorva::model::auth

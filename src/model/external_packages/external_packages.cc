#include "model/external_packages/external_packages.h"

#include "common/document/resolved_document.h"
#include "model/builtin.h"

namespace quorva::model::external_packages {

value::TableName ExternalPackagesTable::table_name() {
  static const value::TableName name = builtin_table_name("_external_deps_packages");
  return name;
}

}  // namespace quorva::model::external_packages

#include "model/source_packages/source_packages.h"

#include "common/document/resolved_document.h"
#include "model/builtin.h"

namespace quorva::model::source_packages {

value::TableName SourcePackagesTable::table_name() {
  static const value::TableName name = builtin_table_name("_source_packages");
  return name;
}

}  // namespace quorva::model::source_packages

#include "database/system_query/system_table.h"

#include <cstdio>
#include <cstdlib>

#include "common/components/name_rules.h"
#include "common/types/index_validation_error.h"

namespace quorva::database::system_table_detail {

IndexDescriptor checked_descriptor(std::string_view table, std::string_view descriptor) {
  try {
    common::components::check_valid_identifier(descriptor);
  } catch (errors::Error& e) {
    throw std::move(e).context(
        common::types::index_validation_error::invalid_index_name_metadata(descriptor));
  }
  IndexDescriptor d = IndexDescriptor::try_from(descriptor);
  if (d.is_reserved()) {
    throw common::types::index_validation_error::name_reserved(table, descriptor);
  }
  return d;
}

IndexedFields checked_fields(std::vector<value::FieldPath> fields) {
  return IndexedFields::try_from(std::move(fields));
}

void invalid_builtin(std::string_view what, const errors::Error& e) {
  std::fprintf(stderr, "Invalid built-in system index %.*s: %s\n", static_cast<int>(what.size()),
               what.data(), e.chain().c_str());
  std::abort();
}

}  // namespace quorva::database::system_table_detail

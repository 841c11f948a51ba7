#include "database/table_dependency.h"

#include <fmt/format.h>

#include "base/error/error.h"
#include "base/error/panic.h"
#include "common/bootstrap_model/table_metadata.h"

namespace quorva::database {

std::pair<uint64_t, value::ResolvedDocumentId> table_dependency_sort_key(
    const BootstrapTableIds& bootstrap, const value::ResolvedDocumentId& id,
    const common::document::ResolvedDocument* new_document) {
  using common::bootstrap_model::TableMetadata;
  using common::bootstrap_model::TableState;
  uint64_t dependency_class = 5;
  if (bootstrap.is_index_table(id.tablet_id)) {
    dependency_class = new_document == nullptr ? 0 : 4;
  } else if (bootstrap.is_tables_table(id.tablet_id)) {
    if (new_document == nullptr) {
      dependency_class = 1;
    } else {
      std::optional<TableMetadata> metadata;
      try {
        metadata = TableMetadata::try_from_object(new_document->value());
      } catch (const errors::Error& e) {
        QUORVA_PANIC(fmt::format("Writing invalid TableMetadata {}: {}",
                                 new_document->debug_string(), e.chain()));
      }
      if (metadata->state == TableState::Deleting) {
        dependency_class = 1;
      } else if (metadata->state == TableState::Active && metadata->name == "_tables") {
        dependency_class = 2;
      } else {
        dependency_class = 3;
      }
    }
  }
  return {dependency_class, id};
}

}  // namespace quorva::database

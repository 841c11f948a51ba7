#include "isolate/environment/helpers/document_json.h"

#include "database/transaction.h"
#include "value/value_json.h"

namespace quorva::isolate {

std::string developer_document_to_json(database::Transaction& tx, const value::TableNamespace& ns,
                                       const database::query::DeveloperDocument& document,
                                       const common::types::WriteTimestamp& ts) {
  if (ts.is_pending()) {
    // The answer depends on which tablet the number names.
    tx.take_table_mapping_dep();
    value::NamespacedTableMapping mapping = tx.table_mapping_no_deps().namespace_view(ns);
    // A virtual table's document is built from the system row behind it: that row's pending
    // form is never what the caller sees.
    if (auto name = mapping.name_by_number_if_exists(document.id.table());
        name && tx.virtual_system_mapping().primary_system_to_virtual_table(*name) == nullptr) {
      if (auto tablet = mapping.id_and_number_if_exists(*name)) {
        value::ResolvedDocumentId id{tablet->tablet_id, document.id};
        const auto* write = tx.writes().get(id);
        if (write != nullptr && write->new_document.has_value()) {
          return write->new_document->to_uncommitted_internal_json();
        }
      }
    }
  }
  return value::json_serialize(document.value);
}

}  // namespace quorva::isolate

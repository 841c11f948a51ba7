#pragma once
// The system metadata models behind `create_system_table` (database/system_tables.h).
#include "database/system_tables.h"

namespace quorva::database::bootstrap_model {

class DefaultSystemTableModels final : public SystemTableModels {
 public:
  runtime::Future<value::TableNumber> next_system_table_number(Transaction& tx,
                                                               value::TableNamespace ns) override;
  runtime::Future<value::ResolvedDocumentId> insert_table_metadata(
      Transaction& tx, value::QuorvaObject table_metadata) override;
  runtime::Future<void> add_system_index(
      Transaction& tx, value::TableNamespace ns,
      common::bootstrap_model::IndexMetadata<value::TableName> index) override;
};

}  // namespace quorva::database::bootstrap_model

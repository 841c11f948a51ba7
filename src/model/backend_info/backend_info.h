#pragma once
// `_backend_info`: no row or one row of deployment information, read by the deployment
// information endpoint, the log sinks' deployment metadata and the usage-limit checks.
#include <memory>
#include <optional>
#include <vector>

#include "common/document/parsed_document.h"
#include "common/runtime/runtime.h"
#include "database/system_query/system_table.h"
#include "model/backend_info/types.h"
#include "value/table_name.h"

namespace quorva::database {
class Transaction;
}

namespace quorva::model::backend_info {

struct BackendInfoTable {
  using Metadata = BackendInfoPersisted;
  // "_backend_info".
  static value::TableName table_name();
  static std::vector<database::SystemIndex<BackendInfoTable>> indexes() { return {}; }
};

class BackendInfoModel {
 public:
  explicit BackendInfoModel(database::Transaction& tx) : tx_(tx) {}

  // None when the table has no row; the row when it has one. Reads the whole `by_id` range of the
  // global namespace into the read set. Fails with "Index {} not present in {}" when the table is
  // missing, "expected at most 1 document from index {}, got {}" for more than one row, and with
  // the conversion error of a bad row.
  runtime::Future<
      std::optional<std::shared_ptr<const common::document::ParsedDocument<BackendInfoPersisted>>>>
  get();

 private:
  database::Transaction& tx_;
};

}  // namespace quorva::model::backend_info

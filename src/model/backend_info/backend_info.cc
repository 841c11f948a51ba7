#include "model/backend_info/backend_info.h"

// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "common/tracing/span.h"
#include "database/system_query/system_query.h"
#include "database/transaction.h"

namespace quorva::model::backend_info {

namespace {

using Doc = common::document::ParsedDocument<BackendInfoPersisted>;

runtime::Future<std::optional<std::shared_ptr<const Doc>>> read_backend_info(
    database::Transaction& tx) {
  auto span =
      common::tracing::Span::enter_with_local_parent("model::backend_info::BackendInfoModel::get");
  std::optional<database::SystemRecordPtr<BackendInfoTable>> row =
      co_await database::query_system(tx, value::TableNamespace::global(),
                                      database::SystemIndex<BackendInfoTable>::by_id())
          .unique();
  co_return row;
}

}  // namespace

value::TableName BackendInfoTable::table_name() {
  static const value::TableName name = value::TableName::from_str("_backend_info");
  return name;
}

runtime::Future<std::optional<std::shared_ptr<const Doc>>> BackendInfoModel::get() {
  return read_backend_info(tx_);
}

}  // namespace quorva::model::backend_info

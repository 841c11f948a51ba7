#include "model/auth/auth.h"

// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <set>

#include "common/tracing/span.h"
#include "database/bootstrap_model/system_metadata.h"
#include "database/system_query/system_query.h"
#include "database/transaction.h"
#include "errors/error_chain.h"
#include "model/builtin.h"

namespace quorva::model::auth {

using common::auth::AuthInfo;
using common::document::ParsedDocument;

namespace {

const value::TableNamespace kGlobal = value::TableNamespace::global();

void require_system_or_admin(database::Transaction& tx, std::string_view operation) {
  if (!database::bootstrap_model::is_system_or_admin(tx)) {
    throw errors::into_error(database::bootstrap_model::unauthorized_error(operation));
  }
}

runtime::Future<std::vector<ParsedDocument<AuthInfo>>> scan(database::Transaction& tx) {
  auto rows = co_await database::query_system(tx, kGlobal, database::SystemIndex<AuthTable>::by_creation_time())
                  .all();
  std::vector<ParsedDocument<AuthInfo>> out;
  out.reserve(rows.size());
  for (const auto& row : rows) out.emplace_back(row->id(), row->creation_time(), row->value().info);
  co_return out;
}

runtime::Future<std::vector<ParsedDocument<AuthInfo>>> read_all(database::Transaction& tx) {
  require_system_or_admin(tx, "get_auth_config");
  auto span = common::tracing::Span::enter_with_local_parent("model::auth::AuthInfoModel::get");
  co_return co_await scan(tx);
}

runtime::Future<AuthDiff> replace_all(database::Transaction& tx, std::vector<AuthInfo> providers) {
  require_system_or_admin(tx, "put_auth_config");
  auto span = common::tracing::Span::enter_with_local_parent("model::auth::AuthInfoModel::put");
  std::vector<ParsedDocument<AuthInfo>> rows = co_await scan(tx);
  std::set<AuthInfo> wanted(providers.begin(), providers.end());
  std::set<AuthInfo> removed;
  std::vector<value::ResolvedDocumentId> to_delete;
  for (const auto& row : rows) {
    if (auto it = wanted.find(row.value()); it != wanted.end()) {
      // Kept as it is: its id and creation time stay.
      wanted.erase(it);
    } else {
      to_delete.push_back(row.id());
      removed.insert(row.value());
    }
  }
  database::bootstrap_model::SystemMetadataModel model(tx, kGlobal);
  for (const auto& id : to_delete) (void)co_await model.delete_document(id);
  for (const AuthInfo& provider : wanted) {
    // A named row: g++ 12 destroys a braced temporary inside a co_await twice.
    value::QuorvaObject row = AuthInfoPersisted{provider}.to_object();
    (void)co_await model.insert(AuthTable::table_name(), std::move(row));
  }
  co_return AuthDiff::make(wanted, removed);
}

}  // namespace

value::TableName AuthTable::table_name() {
  static const value::TableName name = builtin_table_name("_auth");
  return name;
}

runtime::Future<AuthDiff> AuthInfoModel::put(std::vector<AuthInfo> providers) {
  return replace_all(tx_, std::move(providers));
}

runtime::Future<std::vector<ParsedDocument<AuthInfo>>> AuthInfoModel::get() { return read_all(tx_); }

}  // namespace quorva::model::auth

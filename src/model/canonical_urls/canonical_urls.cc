#include "model/canonical_urls/canonical_urls.h"

// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "common/tracing/span.h"
#include "database/bootstrap_model/system_metadata.h"
#include "database/system_query/system_query.h"
#include "database/transaction.h"

namespace quorva::model::canonical_urls {

namespace {

const value::TableNamespace kGlobal = value::TableNamespace::global();

// A table scan: the by-creation-time index, oldest first, so the newest row of a destination
// is the one kept.
runtime::Future<CanonicalUrlMap> read_all(database::Transaction& tx) {
  auto span = common::tracing::Span::enter_with_local_parent(
      "model::canonical_urls::CanonicalUrlsModel::get_canonical_urls");
  std::vector<database::SystemRecordPtr<CanonicalUrlsTable>> rows =
      co_await database::query_system(
          tx, kGlobal, database::SystemIndex<CanonicalUrlsTable>::by_creation_time())
          .all();
  CanonicalUrlMap out;
  for (const auto& row : rows) out.insert_or_assign(row->value().request_destination, *row);
  co_return out;
}

runtime::Future<void> unset(database::Transaction& tx, RequestDestination destination) {
  auto span = common::tracing::Span::enter_with_local_parent(
      "model::canonical_urls::CanonicalUrlsModel::unset_canonical_url");
  CanonicalUrlMap urls = co_await read_all(tx);
  auto it = urls.find(destination);
  if (it == urls.end()) co_return;
  (void)co_await database::bootstrap_model::SystemMetadataModel(tx, kGlobal)
      .delete_document(it->second.id());
}

runtime::Future<void> set(database::Transaction& tx, RequestDestination destination,
                          std::string url) {
  auto span = common::tracing::Span::enter_with_local_parent(
      "model::canonical_urls::CanonicalUrlsModel::set_canonical_url");
  CanonicalUrlMap urls = co_await read_all(tx);
  auto it = urls.find(destination);
  if (it != urls.end()) {
    if (it->second.value().url == url) co_return;
    co_await unset(tx, destination);
  }
  CanonicalUrl record{destination, std::move(url)};
  (void)co_await database::bootstrap_model::SystemMetadataModel(tx, kGlobal)
      .insert(CanonicalUrlsTable::table_name(), record.to_object());
}

}  // namespace

value::TableName CanonicalUrlsTable::table_name() {
  static const value::TableName name = value::TableName::from_str("_canonical_urls");
  return name;
}

runtime::Future<CanonicalUrlMap> CanonicalUrlsModel::get_canonical_urls() { return read_all(tx_); }

runtime::Future<void> CanonicalUrlsModel::set_canonical_url(RequestDestination destination,
                                                            std::string url) {
  return set(tx_, destination, std::move(url));
}

runtime::Future<void> CanonicalUrlsModel::unset_canonical_url(RequestDestination destination) {
  return unset(tx_, destination);
}

}  // namespace quorva::model::canonical_urls

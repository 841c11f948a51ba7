#include "database/query/index_reads.h"

// g++ 12 misreads the coroutine frame allocator of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>

#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "database/bootstrap_model/user_facing.h"
#include "database/transaction.h"
#include "errors/error_metadata.h"
#include "indexing/index_registry.h"

namespace quorva::database::query {

namespace {

using common::document::ResolvedDocument;
using common::types::IndexName;
using common::types::TabletIndexName;

}  // namespace

DeveloperDocument DeveloperDocument::from_object(value::QuorvaObject object) {
  const value::QuorvaValue* id = object.get(common::document::kIdField);
  if (id == nullptr || id->as_string() == nullptr) {
    throw errors::Error("Virtual document is missing its _id field");
  }
  const value::QuorvaValue* ct = object.get(common::document::kCreationTimeField);
  if (ct == nullptr || !ct->as_float64().has_value()) {
    throw errors::Error("Virtual document is missing its _creationTime field");
  }
  value::DeveloperDocumentId developer_id =
      value::DeveloperDocumentId::from_str(id->as_string()->as_str());
  common::document::CreationTime creation_time =
      common::document::CreationTime::try_from(*ct->as_float64());
  return DeveloperDocument{developer_id, creation_time, std::move(object)};
}

ResolvedDocument DeveloperDocument::to_resolved(const value::TabletId& tablet) const {
  return ResolvedDocument::make(value::ResolvedDocumentId{tablet, id}, creation_time, value);
}

StableIndexName stable_index_name(Transaction& tx, const value::TableNamespace& ns,
                                  const IndexName& name, TableFilter filter) {
  return bootstrap_model::IndexModel(tx).stable_index_name(ns, name, filter);
}

common::types::IndexedFields indexed_fields(Transaction& tx, const StableIndexName& stable,
                                            const IndexName& printable) {
  return bootstrap_model::IndexModel(tx).indexed_fields(stable, printable);
}

std::optional<indexing::RangeRequest> start_index_range(Transaction& tx,
                                                        const IndexRangeRequest& request) {
  return bootstrap_model::start_index_range(tx, request);
}

runtime::Future<std::map<BatchKey, IndexRangeResult>> index_range_batch(
    Transaction& tx, std::map<BatchKey, IndexRangeRequest> requests) {
  return bootstrap_model::index_range_batch(tx, std::move(requests));
}

void record_read_document(Transaction& tx, const value::TableNamespace& ns,
                          const common::document::PackedDocument& document,
                          const value::TableName& table_name) {
  bootstrap_model::UserFacingModel(tx, ns).record_read_document(document, table_name);
}

runtime::Future<DeveloperDocument> system_to_virtual_doc(Transaction& tx, ResolvedDocument doc,
                                                         ClientVersionOpt version) {
  co_return co_await bootstrap_model::VirtualTable(tx).system_to_virtual_doc(std::move(doc),
                                                                            std::move(version));
}

runtime::Future<std::optional<DocumentAndTs>> get_with_ts(Transaction& tx, value::TableNamespace ns,
                                                          value::DeveloperDocumentId id,
                                                          ClientVersionOpt version) {
  co_return co_await bootstrap_model::UserFacingModel(tx, std::move(ns))
      .get_with_ts(id, std::move(version));
}

}  // namespace quorva::database::query

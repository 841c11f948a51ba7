#pragma once
// What the query steps need of the user-facing document model and the index model: resolving an
// index name for reading, the fields of a resolved index, the batched page reader of index range
// sources, recording a returned document, converting a system document into its virtual table's
// form, and reading one document by public id.
//
// Every function borrows the transaction for the call only and records its reads there. The page
// reader, the read recording, the conversion and the read by id are the user-facing model's
// (`bootstrap_model/user_facing.h`); these are the names the query steps call them by.
#include <map>
#include <optional>

#include "common/document/packed_document.h"
#include "common/document/resolved_document.h"
#include "common/runtime/runtime.h"
#include "common/types/index_name.h"
#include "common/types/indexed_fields.h"
#include "database/bootstrap_model/index.h"
#include "database/query/stream.h"
#include "database/transaction_index.h"
#include "indexing/cache/index_reader.h"
#include "value/id_v6.h"
#include "value/table_mapping.h"
#include "value/table_name.h"

namespace quorva::database {
class Transaction;
}

namespace quorva::database::query {

// The index model's flag: whether system tables can be read by name.
using TableFilter = bootstrap_model::TableFilter;

// `IndexModel::stable_index_name` and `IndexModel::indexed_fields`, for the query steps.
// Where `name` points in `ns`: `Virtual` for a virtual table (the system index behind it;
// "Could not find system index for virtual index {}"), `Missing` for a table the namespace lacks
// or a system table the filter hides, else `Physical`. Records the table-mapping dependency.
StableIndexName stable_index_name(Transaction& tx, const value::TableNamespace& ns,
                                  const common::types::IndexName& name, TableFilter filter);

// The fields of an enabled database index. BadRequest "IndexNotFoundError" for `Missing`; the
// registry's errors for an unknown, staged or backfilling index; BadRequest
// "IndexNotADatabaseIndex" ("Index {} is not a database index") for a text or vector index.
common::types::IndexedFields indexed_fields(Transaction& tx, const StableIndexName& stable,
                                            const common::types::IndexName& printable);

// The range read for one page request; none when there is nothing to read (an empty interval or a
// `Missing` index). At most 1024 rows. A tablet unknown to the mapping is an error.
std::optional<indexing::RangeRequest> start_index_range(Transaction& tx,
                                                        const IndexRangeRequest& request);

// Reads every request of the batch with one batched read of the transaction's index view. Never
// fails as a whole: exactly one answer (a page or that request's error) per key.
runtime::Future<std::map<BatchKey, IndexRangeResult>> index_range_batch(
    Transaction& tx, std::map<BatchKey, IndexRangeRequest> requests);

// Counts one returned document against the transaction's read limits and its egress in the
// usage of `ns`'s component ("Component {} not found" when it does not exist).
void record_read_document(Transaction& tx, const value::TableNamespace& ns,
                          const common::document::PackedDocument& document,
                          const value::TableName& table_name);

// The document of a system table in its virtual table's form. BadRequest "InvalidClientVersion"
// without a version; "System document cannot be converted to a virtual document" for a table
// without a converter; the converter's own errors.
runtime::Future<DeveloperDocument> system_to_virtual_doc(Transaction& tx,
                                                         common::document::ResolvedDocument doc,
                                                         ClientVersionOpt version);

// One document of `ns` by public id with its write timestamp (recording the read); none for an
// unknown table number or a missing document. The system table behind a virtual table answers
// through the conversion.
runtime::Future<std::optional<DocumentAndTs>> get_with_ts(Transaction& tx, value::TableNamespace ns,
                                                          value::DeveloperDocumentId id,
                                                          ClientVersionOpt version);

}  // namespace quorva::database::query

#pragma once
// The JSON text of one document that a read of a query or mutation returns. A committed document
// is written in the JSON form of values; one the running transaction wrote itself (a pending write
// timestamp) is written from that write in the uncommitted form, so that a commit-timestamp
// placeholder reads {"$commitTs":null} rather than a made-up time. A virtual table's document is
// always the view's own, also when the system row behind it was written by this transaction.
#include <string>

#include "common/types/repeatable_timestamp.h"
#include "database/query/stream.h"
#include "value/table_mapping.h"

namespace quorva::database {
class Transaction;
}

namespace quorva::isolate {

std::string developer_document_to_json(database::Transaction& tx, const value::TableNamespace& ns,
                                       const database::query::DeveloperDocument& document,
                                       const common::types::WriteTimestamp& ts);

}  // namespace quorva::isolate

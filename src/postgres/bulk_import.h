#pragma once
// Bulk loading into a new store: document revisions and index rows streamed into `documents`
// and `indexes` with binary COPY, one connection per import. A COPY is finished (its rows
// committed by the server) and a new one begun on the same connection once it holds
// `rows_per_copy` rows or more, counted after each input batch; copies finished before a failure
// stay committed. No lease check: a bulk load fills a store nobody else writes yet.
#include <cstdint>
#include <string>
#include <vector>

#include "common/persistence/rows.h"
#include "common/persistence/stream.h"
#include "postgres/index_scan.h"

namespace quorva::postgres {

inline constexpr uint64_t kRowsPerCopy = 1'000'000;

runtime::Future<void> import_documents(
    const IndexScanTarget& target,
    common::persistence::BoxStream<std::vector<common::persistence::DocumentLogEntry>> batches,
    uint64_t rows_per_copy = kRowsPerCopy);
runtime::Future<void> import_indexes(
    const IndexScanTarget& target,
    common::persistence::BoxStream<std::vector<common::persistence::PersistenceIndexEntry>> batches,
    uint64_t rows_per_copy = kRowsPerCopy);

std::string copy_documents_statement(bool multitenant);
std::string copy_indexes_statement(bool multitenant);

}  // namespace quorva::postgres

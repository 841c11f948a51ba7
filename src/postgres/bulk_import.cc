#include "postgres/bulk_import.h"

// g++ 12 reports a false mismatched new/delete when a coroutine's frame allocation is inlined
// into another coroutine (Asio's frames use their own operator new and delete).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <functional>

#include "postgres/copy_writer.h"
#include "postgres/metrics.h"

namespace quorva::postgres {

namespace cp = ::quorva::common::persistence;

namespace {

// Data is handed to the socket in pieces of about this size, so memory stays bounded however
// large a batch is.
constexpr size_t kSendBytes = 1 << 20;

struct CopyTable {
  std::string_view connection_name;
  std::string statement;
  std::vector<Oid> columns;
  std::string_view target;
};

template <typename Entry>
runtime::Future<void> copy_batches(const IndexScanTarget& target, CopyTable table,
                                   cp::BoxStream<std::vector<Entry>> batches,
                                   std::function<std::vector<Param>(const Entry&)> build,
                                   uint64_t rows_per_copy) {
  auto conn =
      co_await target.pool->get_connection(table.connection_name, target.schema, target.instance);
  Statement stmt = co_await conn.prepare_cached(table.statement);
  // One parameter list reused for every row; in the multitenant layout the instance name stays
  // its first element.
  std::vector<Param> row;
  if (target.multitenant) row.push_back(Param::text(target.instance.raw()));
  const size_t fixed = row.size();
  bool input_done = false;
  while (!input_done) {
    CopyInSink sink = co_await conn.copy_in(stmt);
    std::optional<errors::Error> failure;
    try {
      BinaryCopyWriter writer(table.columns);
      uint64_t copied = 0;
      while (copied < rows_per_copy) {
        std::optional<std::vector<Entry>> batch = co_await batches->next();
        if (!batch) {
          input_done = true;
          break;
        }
        for (const Entry& entry : *batch) {
          for (Param& p : build(entry)) row.push_back(std::move(p));
          writer.write_row(row);
          row.resize(fixed);
          if (writer.buffered() >= kSendBytes) {
            std::string chunk = writer.take();
            co_await sink.send(chunk);
          }
        }
        log_import_batch_rows(batch->size(), table.target);
        copied += batch->size();
      }
      writer.finish();
      std::string rest = writer.take();
      co_await sink.send(rest);
      co_await sink.finish();
    } catch (const errors::Error& e) {
      failure = e;
    }
    if (failure) {
      // The open copy is failed (none of its rows stored) so that the connection can go back
      // to the pool; copies finished before stay.
      if (!conn.poisoned()) {
        try {
          co_await sink.abort();
        } catch (const errors::Error&) {
          // the failure reported is the first one
        }
      }
      throw std::move(*failure);
    }
  }
}

}  // namespace

std::string copy_documents_statement(bool multitenant) {
  return multitenant ? "COPY @db_name.documents (instance_name, id, ts, table_id, json_value, "
                       "deleted, prev_ts) FROM STDIN BINARY"
                     : "COPY @db_name.documents ( id, ts, table_id, json_value, deleted, "
                       "prev_ts) FROM STDIN BINARY";
}

std::string copy_indexes_statement(bool multitenant) {
  return multitenant ? "COPY @db_name.indexes (instance_name, index_id, ts, key_prefix, "
                       "key_suffix, key_sha256, deleted, table_id, document_id) FROM STDIN BINARY"
                     : "COPY @db_name.indexes ( index_id, ts, key_prefix, key_suffix, key_sha256, "
                       "deleted, table_id, document_id) FROM STDIN BINARY";
}

runtime::Future<void> import_documents(const IndexScanTarget& target,
                                       cp::BoxStream<std::vector<cp::DocumentLogEntry>> batches,
                                       uint64_t rows_per_copy) {
  std::vector<Oid> columns = {oid::kBytea, oid::kInt8, oid::kBytea,
                              oid::kBytea, oid::kBool, oid::kInt8};
  if (target.multitenant) columns.insert(columns.begin(), oid::kText);
  // Built outside the co_await: g++ 12 destroys braced temporaries inside one twice.
  CopyTable table{"import_documents_batch", copy_documents_statement(target.multitenant),
                  std::move(columns), "documents"};
  std::function<std::vector<Param>(const cp::DocumentLogEntry&)> build =
      [](const cp::DocumentLogEntry& e) { return document_params(e.ts, e.id, e.value, e.prev_ts); };
  co_await copy_batches<cp::DocumentLogEntry>(target, std::move(table), std::move(batches),
                                              std::move(build), rows_per_copy);
}

runtime::Future<void> import_indexes(const IndexScanTarget& target,
                                     cp::BoxStream<std::vector<cp::PersistenceIndexEntry>> batches,
                                     uint64_t rows_per_copy) {
  std::vector<Oid> columns = {oid::kBytea, oid::kInt8, oid::kBytea, oid::kBytea,
                              oid::kBytea, oid::kBool, oid::kBytea, oid::kBytea};
  if (target.multitenant) columns.insert(columns.begin(), oid::kText);
  CopyTable table{"import_indexes_batch", copy_indexes_statement(target.multitenant),
                  std::move(columns), "indexes"};
  std::function<std::vector<Param>(const cp::PersistenceIndexEntry&)> build =
      [](const cp::PersistenceIndexEntry& e) { return index_params(e); };
  co_await copy_batches<cp::PersistenceIndexEntry>(target, std::move(table), std::move(batches),
                                                   std::move(build), rows_per_copy);
}

}  // namespace quorva::postgres

#pragma once
// The single-writer lease of a Postgres store and the writes made under it. Opening a store
// stamps the lease row with the process's start time (only when the stored stamp is earlier);
// every writing transaction then checks, inside the transaction, that the stamp is still its own:
// once at its start and once under a share lock just before it commits. A process whose lease was
// taken over fails its next write with the lease-lost error and signals shutdown.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "base/json/json.h"
#include "common/persistence/global_key.h"
#include "common/persistence/rows.h"
#include "common/runtime/shutdown.h"
#include "postgres/pool.h"

namespace quorva::postgres {

class Lease {
 public:
  // Stamps the lease row with the wall clock. Fails with "failed to acquire lease: Already
  // acquired with higher timestamp" when the row holds a later (or equal) stamp, or is missing.
  static Future<std::shared_ptr<Lease>> acquire(std::shared_ptr<QuorvaPgPool> pool,
                                                SchemaName schema, PgInstanceName instance,
                                                bool multitenant, runtime::ShutdownSignal shutdown);

  // The statements of one writing operation, prepared on the transaction's connection by the
  // operation's plan. `timer`, when set, times them (finished as a success once all have run).
  struct Plan {
    std::vector<PipelinedStatement> statements;
    metrics::HistogramVec* timer = nullptr;
  };
  using Body = std::function<Future<Plan>(PostgresConnection&)>;

  // Runs the body's statements inside one transaction guarded by the lease checks and commits
  // it; returns, once committed, the number of rows each statement changed. Nothing is committed
  // on any failure.
  //
  // The begin, the advisory check, the body's statements and the precondition go out together in
  // one pipeline, in that order, so the check overlaps the body and the whole write waits for the
  // network about twice (this pipeline, then the commit). The commit is sent only after every
  // answer has been read and both checks found the lease row.
  Future<std::vector<uint64_t>> transact(Body body);

  int64_t timestamp() const { return timestamp_; }
  const SchemaName& schema() const { return schema_; }
  const PgInstanceName& instance() const { return instance_; }
  bool multitenant() const { return multitenant_; }
  const std::shared_ptr<QuorvaPgPool>& pool() const { return pool_; }

 private:
  Lease(std::shared_ptr<QuorvaPgPool> pool, SchemaName schema, PgInstanceName instance,
        bool multitenant, runtime::ShutdownSignal shutdown, int64_t timestamp)
      : pool_(std::move(pool)),
        schema_(std::move(schema)),
        instance_(std::move(instance)),
        multitenant_(multitenant),
        shutdown_(std::move(shutdown)),
        timestamp_(timestamp) {}
  // One of the two lease checks: its answer must be exactly one row, or shutdown is fired and
  // the lease-lost error thrown.
  void expect_lease_row(const PipelineResult& answer);

  std::shared_ptr<QuorvaPgPool> pool_;
  SchemaName schema_;
  PgInstanceName instance_;
  bool multitenant_;
  runtime::ShutdownSignal shutdown_;
  int64_t timestamp_;
};

// The writing side of the Postgres persistence: document revisions and index rows, inserted a
// chunk at a time under the lease.
class PostgresWriter {
 public:
  static constexpr size_t kMaxInsertSize = 56000;
  static constexpr size_t kChunkSize = 1024;

  PostgresWriter(std::shared_ptr<Lease> lease, bool fresh)
      : lease_(std::move(lease)), fresh_(fresh) {}

  // Stores every row or none. `Overwrite` replaces a row with the same primary key (a document
  // row's deleted, json_value and prev_ts; an index row's deleted, table_id and document_id);
  // `Error` fails the whole write on such a row.
  Future<void> write(std::span<const common::persistence::DocumentLogEntry> documents,
                     std::span<const common::persistence::PersistenceIndexEntry> indexes,
                     common::persistence::ConflictStrategy mode);
  bool is_fresh() const { return fresh_.load(); }

  // Removes every revision of each document with ts at most the pair's timestamp; the number of
  // rows removed.
  Future<uint64_t> delete_documents(
      std::vector<std::pair<sync_types::Timestamp, value::InternalDocumentId>> documents);
  // Removes every row of each index key with ts at most the row's ts; the number removed.
  Future<uint64_t> delete_index_rows(std::vector<common::index::IndexEntry> rows);
  // Removes the revisions of up to `limit` documents of one table; the number of rows removed.
  Future<uint64_t> delete_tablet_documents(value::TabletId tablet_id, uint64_t limit);
  // Stores `value` under `key`, replacing any earlier value.
  Future<void> write_persistence_global(common::persistence::PersistenceGlobalKey key,
                                        json::Value value);

 private:
  std::shared_ptr<Lease> lease_;
  std::atomic<bool> fresh_;
};

// The retention delete statements: eight rows in one (`batch`) or one.
std::string delete_documents_statement(bool batch, bool multitenant);
std::string delete_index_rows_statement(bool batch, bool multitenant);

// The insert statements (exposed for tests).
std::string documents_insert_statement(common::persistence::ConflictStrategy mode,
                                       bool multitenant);
std::string indexes_insert_statement(common::persistence::ConflictStrategy mode, bool multitenant);

}  // namespace quorva::postgres

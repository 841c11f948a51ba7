#pragma once
// The Postgres persistence: opening a store on a pool (schema selection, the initialisation
// statements, the read-only and existing-data checks, the lease) and the `Persistence` handle
// over the writer and reader of this driver.
#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "common/persistence/persistence.h"
#include "common/persistence/row_index_retention.h"
#include "common/runtime/shutdown.h"
#include "postgres/lease.h"
#include "postgres/reader.h"

namespace quorva::postgres {

struct PostgresOptions {
  // The schema to use; none: the database user's current schema.
  std::optional<std::string> schema;
  PgInstanceName instance_name;
  // Skips the read-only check.
  bool allow_read_only = false;
  // Layout version 6 (never for Postgres stores opened by the server).
  bool version = false;
  // Every table carries an `instance_name` column and every statement names the instance.
  bool multitenant = false;
  // Leaves keys and secondary indexes to `finish_loading` (for a bulk load into a new store).
  bool skip_index_creation = false;
};

// Whether the store's read-only marker row (of this instance) exists.
Future<bool> is_read_only(PostgresConnection& conn, bool multitenant,
                          const PgInstanceName& instance);

class PostgresPersistence final : public common::persistence::Persistence,
                                  public common::persistence::IndexRowPersistence {
 public:
  // Opens the store on `pool`. Refusals: "PostgresPersistence must be configured with
  // target_session_attrs=read-write" (checked before anything connects), the read-only error of
  // `ConnectError` ("persistence is read-only, data migration in progress"), the lease's
  // "failed to acquire lease: Already acquired with higher timestamp", and the errors of schema
  // selection and of the connection layer. Nothing is rolled back after a failure: every
  // initialisation statement tolerates what an earlier run left.
  static Future<std::shared_ptr<PostgresPersistence>> with_pool(std::shared_ptr<QuorvaPgPool> pool,
                                                                PostgresOptions options,
                                                                runtime::ShutdownSignal shutdown);

  bool is_fresh() override { return writer_.is_fresh(); }
  common::persistence::PersistenceReaderPtr reader() override;
  Future<void> write(std::span<const common::persistence::DocumentLogEntry> documents,
                     std::span<const common::persistence::PersistenceIndexEntry> indexes,
                     common::persistence::ConflictStrategy conflict_strategy) override;
  Future<void> write_persistence_global(common::persistence::PersistenceGlobalKey key,
                                        json::Value value) override;
  Future<bool> has_index_entries() override;
  Future<common::persistence::ReclaimResult> reclaim_index_history(
      common::persistence::IndexMap all_indexes,
      common::persistence::RetentionValidatorPtr retention_validator,
      common::types::RepeatableTimestamp min_snapshot_ts, sync_types::Timestamp cursor) override;
  Future<size_t> delete_(
      std::vector<std::pair<sync_types::Timestamp, value::InternalDocumentId>> documents) override;
  Future<size_t> delete_tablet_documents(value::TabletId tablet_id, size_t limit) override;
  // Binary COPY into `documents` / `indexes` (bulk_import.h); no lease check.
  Future<void> import_documents_batch(
      common::persistence::BoxStream<std::vector<common::persistence::DocumentLogEntry>> documents)
      override;
  Future<void> import_indexes_batch(
      common::persistence::BoxStream<std::vector<common::persistence::PersistenceIndexEntry>>
          indexes) override;
  // Builds the keys and secondary indexes left out by `skip_index_creation`.
  Future<void> finish_loading() override;
  Future<size_t> delete_index_rows(std::vector<common::index::IndexEntry> entries) override;

  const std::shared_ptr<Lease>& lease() const { return lease_; }
  const SchemaName& schema() const { return lease_->schema(); }
  bool multitenant() const { return lease_->multitenant(); }

  PostgresPersistence(std::shared_ptr<Lease> lease, bool version, bool fresh)
      : lease_(lease), version_(version), writer_(std::move(lease), fresh) {}

 private:
  IndexScanTarget target() const;

  std::shared_ptr<Lease> lease_;
  bool version_;
  PostgresWriter writer_;
};

}  // namespace quorva::postgres

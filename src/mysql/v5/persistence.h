#pragma once
// The MySQL persistence (layout V5): opening a database in the single or the multitenant layout,
// the lease that lets one process write, and the `Persistence` / `PersistenceReader` over it.
//
// Every write runs in a lease transaction: a "transact" connection begins, re-reads the lease row
// under a shared lock, runs the statements and commits. A process that finds the row changed has
// lost the lease to a newer one: it signals the shutdown and fails with "Lease Lost".
#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "common/persistence/persistence.h"
#include "common/persistence/row_index_retention.h"
#include "common/runtime/shutdown.h"
#include "mysql/connection.h"

namespace quorva::mysql {

struct MySqlOptions {
  std::string instance_name;
  bool multitenant = false;
  bool allow_read_only = false;
  common::persistence::PersistenceVersion version = common::persistence::PersistenceVersion::V5;
};

// Opens the persistence: V6 fails with "MySQL V6 persistence is not implemented".
runtime::Future<common::persistence::PersistencePtr> connect_persistence(
    std::shared_ptr<QuorvaMySqlPool> pool, std::string db_name, MySqlOptions options,
    runtime::ShutdownSignal shutdown);

namespace v5 {

// What the reader, the lease and the writer share: the pool and the names.
struct Target {
  std::shared_ptr<QuorvaMySqlPool> pool;
  std::string db_name;
  std::string instance_name;
  bool multitenant = false;
  const std::string& cluster_name() const { return pool->cluster_name(); }
  // The instance name as a parameter.
  Value instance() const { return bytes_value(instance_name); }
};

// The trace spans of the persistence (besides those of the connections, mysql/connection.h):
// each a child of the caller's current local span when the operation is called. `write` carries
// the properties "num_documents" and "write_size", each chunk statement "chunk_length" and
// "chunk_bytes", `get_persistence_global` the key's debug name as "key".
inline constexpr const char* kGetPersistenceGlobalSpan =
    "mysql::v5::Reader::get_persistence_global";
inline constexpr const char* kWriteSpan = "mysql::v5::Persistence::write";
inline constexpr const char* kDocumentChunkSpan =
    "mysql::v5::Persistence::write::document_chunk_write";
inline constexpr const char* kIndexChunkSpan = "mysql::v5::Persistence::write::index_chunk_write";
inline constexpr const char* kTransactSpan = "mysql::v5::Lease::transact";
inline constexpr const char* kLeasePreconditionSpan =
    "mysql::v5::Lease::transact::lease_precondition";
inline constexpr const char* kExecuteFunctionSpan =
    "mysql::v5::Lease::transact::execute_function";

class Lease {
 public:
  // Raises the lease row's ts to now; "failed to acquire lease: Already acquired with higher
  // timestamp" when the row holds a ts at or above it.
  static runtime::Future<std::shared_ptr<Lease>> acquire(Target target,
                                                         runtime::ShutdownSignal shutdown);
  // Runs `op` in a transaction after checking the lease, then commits. The span opens when this
  // is called; `op` runs in its "execute_function" span, which the transaction's `span()` gives.
  runtime::Future<void> transact(std::function<runtime::Future<void>(MySqlTransaction&)> op);
  int64_t ts() const { return ts_; }

  Lease(Target target, int64_t ts, runtime::ShutdownSignal shutdown)
      : target_(std::move(target)), ts_(ts), shutdown_(std::move(shutdown)) {}

 private:
  runtime::Future<void> transact_in(tracing::Span span,
                                    std::function<runtime::Future<void>(MySqlTransaction&)> op);
  Target target_;
  int64_t ts_;
  runtime::ShutdownSignal shutdown_;
};

class Reader final : public common::persistence::PersistenceReader {
 public:
  explicit Reader(Target target) : target_(std::move(target)) {}

  common::persistence::BoxStream<common::persistence::DocumentLogEntry> load_documents(
      common::persistence::TimestampRange range, common::interval::Order order, uint32_t page_size,
      common::persistence::RetentionValidatorPtr retention_validator) override;
  common::persistence::BoxStream<common::persistence::DocumentLogEntry> load_documents_from_table(
      value::TabletId tablet_id, common::persistence::TimestampRange range,
      common::interval::Order order, uint32_t page_size,
      common::persistence::RetentionValidatorPtr retention_validator) override;
  common::persistence::BoxStream<common::persistence::RevisionPair> load_revision_pairs(
      std::optional<value::TabletId> tablet_id, common::persistence::TimestampRange range,
      common::interval::Order order, uint32_t page_size,
      common::persistence::RetentionValidatorPtr retention_validator) override;
  common::persistence::BoxStream<common::persistence::IndexScanItem> index_scan(
      common::types::IndexId index_id, value::TabletId tablet_id, sync_types::Timestamp read_ts,
      common::interval::Interval interval, common::interval::Order order, size_t size_hint,
      common::persistence::RetentionValidatorPtr retention_validator) override;
  runtime::Future<std::optional<json::Value>> get_persistence_global(
      common::persistence::PersistenceGlobalKey key) override;
  common::persistence::PersistenceVersion version() override {
    return common::persistence::PersistenceVersion::V5;
  }
  // Every table of the database (all instances of the multitenant layout).
  runtime::Future<std::vector<common::persistence::PersistenceTableSize>> table_size_stats()
      override;

  const Target& target() const { return target_; }

 protected:
  runtime::Future<std::optional<json::Value>> get_persistence_global_in(
      tracing::Span span, common::persistence::PersistenceGlobalKey key);
  runtime::Future<common::persistence::PrevRevisionMap> read_previous_revisions(
      const std::set<common::persistence::PrevRevisionKey>& ids) override;
  runtime::Future<common::persistence::PrevTsRevisionMap> read_previous_revisions_of_documents(
      const std::set<common::persistence::DocumentPrevTsQuery>& ids) override;

 private:
  Target target_;
};

class Persistence final : public common::persistence::Persistence,
                          public common::persistence::IndexRowPersistence {
 public:
  // The opening steps: tables (created when fewer than five exist), the lease row, freshness,
  // the read-only marker (`ConnectError`), then the lease.
  static runtime::Future<std::shared_ptr<Persistence>> open(std::shared_ptr<QuorvaMySqlPool> pool,
                                                            std::string db_name,
                                                            MySqlOptions options,
                                                            runtime::ShutdownSignal shutdown);

  Persistence(Target target, bool fresh, std::shared_ptr<Lease> lease)
      : target_(std::move(target)), fresh_(fresh), lease_(std::move(lease)) {}

  bool is_fresh() override { return fresh_.load(std::memory_order_acquire); }
  common::persistence::PersistenceReaderPtr reader() override {
    return std::make_shared<Reader>(target_);
  }
  runtime::Future<void> write(std::span<const common::persistence::DocumentLogEntry> documents,
                              std::span<const common::persistence::PersistenceIndexEntry> indexes,
                              common::persistence::ConflictStrategy conflict_strategy) override;
  runtime::Future<void> write_persistence_global(common::persistence::PersistenceGlobalKey key,
                                                 json::Value value) override;
  runtime::Future<bool> has_index_entries() override;
  runtime::Future<common::persistence::ReclaimResult> reclaim_index_history(
      common::persistence::IndexMap all_indexes,
      common::persistence::RetentionValidatorPtr retention_validator,
      common::types::RepeatableTimestamp min_snapshot_ts, sync_types::Timestamp cursor) override;
  runtime::Future<size_t> delete_(
      std::vector<std::pair<sync_types::Timestamp, value::InternalDocumentId>> documents) override;
  runtime::Future<size_t> delete_tablet_documents(value::TabletId tablet_id, size_t limit) override;
  runtime::Future<size_t> delete_index_rows(
      std::vector<common::index::IndexEntry> entries) override;

  const Target& target() const { return target_; }
  const std::shared_ptr<Lease>& lease() const { return lease_; }

 private:
  runtime::Future<void> write_in(tracing::Span span,
                                 std::span<const common::persistence::DocumentLogEntry> documents,
                                 std::span<const common::persistence::PersistenceIndexEntry> indexes,
                                 common::persistence::ConflictStrategy conflict_strategy);

  Target target_;
  std::atomic<bool> fresh_;
  std::shared_ptr<Lease> lease_;
};

inline constexpr size_t MAX_INSERT_SIZE = 56000;

// The checks `write` makes before it touches the database: at most MAX_INSERT_SIZE documents,
// and each document's id equal to its revision's.
void check_write_batch(std::span<const common::persistence::DocumentLogEntry> documents);

}  // namespace v5
}  // namespace quorva::mysql

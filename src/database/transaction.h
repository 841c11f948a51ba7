#pragma once
// One read/write transaction of the database: everything a function execution, a system worker or
// an administrative request reads and writes between beginning at a snapshot and either
// committing or being dropped.
//
// A `Transaction` bundles its index view (snapshot indexes merged with its own pending writes),
// the read set that later decides conflicts and subscriptions, the write set, the table, schema
// and component registries as it changed them, the limits, the usage accounting and the caller's
// identity. The database handle is the only creator (`DatabaseSnapshot::begin_tx`). It ends
// exactly once, by consuming it: `finalize` (to the committer), `into_token` /
// `into_token_and_index_cache` (a read-only transaction becomes a subscription or cache key),
// `into_reads_and_writes` (a function-runner transaction hands its work back), or by being
// dropped (rolled back).
//
// Nesting: `begin_subtransaction` saves the five nested parts (writes, index view, three
// registries); `rollback_subtransaction` drops what the level wrote but keeps what it read, so a
// failed nested call still conflicts with later writes to what it saw. Saving a level copies
// persistent maps (reference counts), never the data.
//
// A transaction belongs to one task at a time and locks nothing of its own; only the usage tracker
// is shared (and locks internally).
//
// Every use of the table mapping first records a read of the whole `by_id` index of `_tables`
// (derived: never counted toward the interval limit), so any table change conflicts with every
// transaction that looked a table up. `table_mapping()` does both.
//
// The operations are split over three files: lifecycle and nesting (transaction.cc), document
// reads (transaction_reads.cc) and document writes (transaction_writes.cc).
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "common/bootstrap_model/schema_state.h"
#include "common/components/component_path.h"
#include "common/document/creation_time.h"
#include "common/document/pending_document.h"
#include "common/document/resolved_document.h"
#include "common/identity/identity.h"
#include "common/identity/inert_identity.h"
#include "common/interval/interval_set.h"
#include "common/runtime/runtime.h"
#include "common/types/index_name.h"
#include "common/types/repeatable_timestamp.h"
#include "common/virtual_system_mapping/virtual_system_mapping.h"
#include "database/commit_chain.h"
#include "database/component_registry.h"
#include "database/id_generator.h"
#include "database/limits.h"
#include "database/nested_writes.h"
#include "database/patch.h"
#include "database/reads.h"
#include "database/schema_registry.h"
#include "database/search_index_managers.h"
#include "database/table_count_snapshot.h"
#include "database/table_registry.h"
#include "database/token.h"
#include "database/transaction_index.h"
#include "database/usage.h"
#include "database/writes.h"
#include "indexing/cache/database_index_snapshot_cache.h"
#include "indexing/index_registry.h"
#include "value/document_id.h"
#include "value/pending_value.h"
#include "value/table_mapping.h"
#include "value/table_name.h"
#include "value/value.h"

namespace quorva::database {

struct Snapshot;
class Transaction;

using common::identity::Identity;
using common::identity::InertIdentity;
using FunctionUsageTrackerPtr = std::shared_ptr<FunctionUsageTracker>;

// Per-table counters of one transaction. The first two feed "table:{}:rows_read" and
// "table:{}:rows_written" of the function log.
struct TableStats {
  uint64_t rows_read = 0;
  uint64_t rows_written = 0;
  uint64_t rows_created = 0;
  uint64_t rows_deleted = 0;
  friend bool operator==(const TableStats&, const TableStats&) = default;
};

// Functions scheduled by this transaction; maintained by the scheduled-jobs model against
// `functionsScheduled` and `scheduledFunctionArgsBytes`.
struct ScheduledFunctionCounts {
  uint64_t scheduled_count = 0;
  uint64_t total_argument_bytes = 0;
  uint64_t largest_argument_bytes = 0;
};

// What `begin_subtransaction` returns and the caller hands back to close that level: the limits
// in force before it, and each nested part's depth after the begin.
struct NestedTransactionToken {
  TransactionLimits limits;
  uint32_t writes_depth = 0;
  uint32_t index_depth = 0;
  uint32_t table_registry_depth = 0;
  uint32_t schema_registry_depth = 0;
  uint32_t component_registry_depth = 0;
};

// The largest and the most deeply nested new document of the write set (first in id order on a
// tie).
struct BiggestDocumentWrites {
  std::pair<value::ResolvedDocumentId, uint64_t> max_size;
  std::pair<value::ResolvedDocumentId, uint64_t> max_nesting;
};

// The frozen transaction the committer receives. It carries no identity, schema registry or index
// view.
struct FinalTransaction {
  value::TableMapping table_mapping;
  ComponentRegistry component_registry;
  common::types::RepeatableTimestamp begin_timestamp;
  TransactionReadSet reads;
  Writes writes;
  FunctionUsageTrackerPtr usage_tracker;
  // The commit's place in a chain of ordered commits, when it has one (see commit_chain.h).
  CommitChain chain;

  bool is_readonly() const noexcept { return writes.is_empty(); }

  // Refuses a commit that writes to a table whose text or vector index holds at least the hard
  // limit (SEARCH_INDEX_SIZE_HARD_LIMIT / VECTOR_INDEX_SIZE_HARD_LIMIT) of unflushed data:
  // Overloaded "TextIndexTooLarge" / "VectorIndexTooLarge". All sizes are first handed to
  // `wake` with the soft limits, so flushers wake for every index over them. Only indexes of
  // tables this transaction writes are looked up; an oversized index the registry does not know
  // is skipped with a warning (it cannot belong to a table being written).
  void validate_memory_index_sizes(const indexing::IndexRegistry& registry,
                                   const IndexSizes& text_sizes, const IndexSizes& vector_sizes,
                                   SearchFlusherWakeSignals* wake) const;
  // The same, with the sizes and registry of the committer's current snapshot.
  void validate_memory_index_sizes(const Snapshot& snapshot,
                                   SearchFlusherWakeSignals& wake_signals) const;
};

// `into_token_and_index_cache`'s result: the token, the index contents the transaction read
// (trimmed to its read intervals) and its begin timestamp.
struct TokenAndIndexCache {
  Token token;
  indexing::DatabaseIndexSnapshotCache cache;
  common::types::RepeatableTimestamp begin_timestamp;
};

// `into_reads_and_writes`' result.
struct TransactionReadsAndWrites {
  TransactionReadSet reads;
  NestedWrites<Writes> writes;
};

// Checks a new or changed document against the deployment schema as the transaction sees it (the
// system metadata model's `SchemaModel::enforce`; documents of system tables are not checked). The
// model sits above this file and registers its check once at startup with `set_schema_enforcer`.
// Until one is registered, `default_schema_enforcer` holds every user document to the namespace's
// active schema (BadRequest "SchemaEnforcementError"), so no write goes unchecked.
using SchemaEnforcer = std::function<runtime::Future<void>(
    Transaction& tx, value::TableNamespace ns, const common::document::ResolvedDocument& doc)>;
void set_schema_enforcer(SchemaEnforcer enforcer);
SchemaEnforcer default_schema_enforcer();

class Transaction final : public common::virtual_system_mapping::GetDocument {
 public:
  // Only the database handle calls this. `count_snapshot` and `usage_tracker` may be null (no
  // counts; no usage accounting).
  Transaction(Identity identity, TransactionIdGenerator id_generator, TransactionIndex index,
              TableRegistry table_registry, SchemaRegistry schema_registry,
              ComponentRegistry component_registry, TableCountSnapshotPtr count_snapshot,
              common::document::CreationTime creation_time, runtime::RuntimePtr runtime,
              FunctionUsageTrackerPtr usage_tracker,
              common::virtual_system_mapping::VirtualSystemMapping virtual_system_mapping);
  Transaction(Transaction&&) noexcept;
  Transaction& operator=(Transaction&&) noexcept;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction() override;

  // ---- lifecycle and state (transaction.cc) ----

  // The repeatable timestamp of the index view's snapshot.
  common::types::RepeatableTimestamp begin_timestamp() const;

  // Records the read of the whole `_tables` `by_id` index (derived). "_tables should exist" is an
  // invariant of every mapping.
  void take_table_mapping_dep();
  // The table registry's mapping, after recording the table-mapping dependency.
  const value::TableMapping& table_mapping();
  // The mapping without recording anything: for callers that record what they consumed.
  const value::TableMapping& table_mapping_no_deps() const noexcept {
    return table_registry_.pending().table_mapping();
  }
  // The tablets of `_tables` and `_index` (records the table-mapping dependency).
  BootstrapTableIds bootstrap_table_ids();

  const Identity& identity() const noexcept { return identity_; }
  InertIdentity inert_identity() const { return InertIdentity::from_identity(identity_); }

  // The namespace's schema document in `state`, with its parsed schema; none when the namespace
  // has no `_schemas` table. Records what the registry reads.
  std::optional<std::pair<value::ResolvedDocumentId, DatabaseSchemaPtr>> get_schema_by_state(
      const value::TableNamespace& ns, const SchemaState& state);
  // The component path of the tablet's namespace (an unknown tablet throws the mapping's error).
  std::optional<ComponentPath> component_path_for_tablet_id(const value::TabletId& tablet);
  // Whether `number` in `ns` is a system table (false when the number is not mapped).
  bool is_system(const value::TableNamespace& ns, value::TableNumber number);
  // The resolver from table number to the name a developer sees (virtual tables by their virtual
  // name). `include_system_tables` is carried for callers; the resolver answers every mapped
  // number.
  std::function<value::TableName(value::TableNumber)> all_tables_number_to_name(
      const value::TableNamespace& ns, bool include_system_tables);

  // Moves the per-table counters out, keyed by table name ("_unknown" for a tablet the mapping no
  // longer knows, logged as "Tablet {} does not exist"); entries of one name are added up.
  std::map<value::TableName, TableStats> take_stats();
  const std::map<value::TabletId, TableStats>& stats() const noexcept { return stats_; }
  // Counts one document read of `tablet` (a by-id read counts its own; index ranges count here).
  void count_row_read(const value::TabletId& tablet) { stats_[tablet].rows_read += 1; }
  const std::map<value::TabletId, int64_t>& table_count_deltas() const noexcept {
    return table_count_deltas_;
  }

  // The largest and most deeply nested new documents; none when no update has a new document.
  std::optional<BiggestDocumentWrites> biggest_document_writes() const;

  // Nesting. Levels close innermost first; a token of an outer level fails with "Mismatched
  // nested transaction token {} != {}" while an inner one is open (parts checked before the
  // mismatching one are already closed). Both closes restore the token's limits. Reads,
  // statistics, count deltas and usage are not nested: a rollback keeps them.
  NestedTransactionToken begin_subtransaction();
  void commit_subtransaction(const NestedTransactionToken& token);
  void rollback_subtransaction(const NestedTransactionToken& token);
  // Whether a sub-transaction is open.
  bool is_nested() const noexcept { return writes_.has_parent(); }

  // Ends the transaction. "Nested transaction in progress" while a level is open.
  FinalTransaction finalize() &&;
  // "Transaction isn't readonly" when the write set holds any update (even one created and
  // deleted).
  Token into_token() &&;
  TokenAndIndexCache into_token_and_index_cache() &&;
  TransactionReadsAndWrites into_reads_and_writes() &&;

  // A second transaction at the same snapshot for a query run from inside another function:
  // copies of identity, creation time, scheduled counts, limits, statistics, the registries (with
  // their nesting chains), count snapshot, runtime and virtual mapping; a freshly seeded id
  // generator and the index view's snapshot clone; the same usage tracker; empty reads, writes and
  // count deltas.
  Transaction clone_for_snapshot_query() const;

  // ---- document reads (transaction_reads.cc) ----

  // The document, or none (also for a tablet missing from the mapping). Virtual tables fail with
  // "Virtual tables should use UserFacingModel::get_with_ts".
  runtime::Future<std::optional<common::document::ResolvedDocument>> get(
      value::ResolvedDocumentId id);
  runtime::Future<
      std::optional<std::pair<common::document::ResolvedDocument, common::types::WriteTimestamp>>>
  get_with_ts(value::ResolvedDocumentId id);
  // The one by-id read: records the key's interval (counted) before looking at the result, then
  // counts the document read and charges it to the usage tracker.
  runtime::Future<
      std::optional<std::pair<common::document::ResolvedDocument, common::types::WriteTimestamp>>>
  get_inner(value::ResolvedDocumentId id, value::TableName table_name);
  // `GetDocument`: as `get`.
  runtime::Future<std::optional<common::document::ResolvedDocument>> get_document(
      value::ResolvedDocumentId id) override;
  // The table's document count at the snapshot plus this transaction's net changes; 0 for a table
  // that does not exist; none when counts are unavailable. Records a read of the whole `by_id`
  // index. "Count underflow" / "Count overflow" on inconsistent deltas.
  runtime::Future<std::optional<uint64_t>> count(value::TableNamespace ns,
                                                 value::TableName table_name);
  // The same for a tablet known to exist.
  runtime::Future<std::optional<uint64_t>> count_tablet(value::TabletId tablet);
  // The table name a caller sees for a public id (the virtual name for a system table that backs
  // one). Any failure is "Table for ID \"{}\" not found".
  value::TableName resolve_idv6(const value::DeveloperDocumentId& id,
                                const value::TableNamespace& ns, bool hide_system_tables);
  // The current version as a pending document: for a Pending timestamp the write set's new
  // version ("Old document timestamp is Pending, but there is no pending write" without one).
  common::document::PendingDocument old_pending_document(
      const common::document::ResolvedDocument& document,
      const common::types::WriteTimestamp& ts) const;
  // SHA-256 over the commit timestamps of the committed entries of the intervals, in index
  // order; none as soon as the transaction has a pending write inside one of them. Records no
  // read.
  runtime::Future<std::optional<std::array<uint8_t, 32>>> hash_index_interval_no_deps(
      common::types::TabletIndexName index, value::TableName table_name,
      common::interval::IntervalSet intervals);

  // ---- document writes (transaction_writes.cc) ----

  // Inserts a complete document (id and creation time assigned). Checks the schema.
  runtime::Future<value::ResolvedDocumentId> insert_pending_document(
      common::document::PendingDocument document);
  // Replace / patch / delete an existing document; a missing one fails with BadRequest
  // "NonexistentDocument" ("Replace on nonexistent document ID {}", "Update on ...",
  // "Delete on ..."). A replace or patch that changes nothing writes nothing.
  runtime::Future<common::document::PendingDocument> replace_inner(value::ResolvedDocumentId id,
                                                                   value::PendingValue value);
  runtime::Future<common::document::PendingDocument> replace_inner(value::ResolvedDocumentId id,
                                                                   value::QuorvaObject value);
  runtime::Future<common::document::PendingDocument> patch_inner(value::ResolvedDocumentId id,
                                                                 PatchValue patch);
  runtime::Future<common::document::ResolvedDocument> delete_inner(value::ResolvedDocumentId id);
  // The write path every document write passes (no schema check of its own): prepares the index
  // view and the three registries, updates the write set (limits, dependency reads), then applies
  // the prepared changes. A refused write leaves the view and registries unchanged.
  void apply_validated_write(const value::ResolvedDocumentId& id, std::optional<OldDocument> old,
                             std::optional<common::document::PendingDocument> new_document);
  // Brings writes made elsewhere into this transaction, in table-dependency order.
  void merge_writes(std::vector<common::document::PendingDocumentUpdate> updates);
  // Folds a function-runner transaction back in ("Timestamp mismatch" for another snapshot).
  void apply_function_runner_tx(common::types::RepeatableTimestamp begin_timestamp,
                                TransactionReadSet reads,
                                std::vector<common::document::PendingDocumentUpdate> updates,
                                const std::map<value::TabletId, uint64_t>& rows_read);

  // ---- parts, for the models and the function environment ----

  TransactionReadSet& reads() noexcept { return reads_; }
  const TransactionReadSet& reads() const noexcept { return reads_; }
  void set_reads(TransactionReadSet reads) { reads_ = std::move(reads); }
  const Writes& writes() const noexcept { return writes_.pending(); }
  TransactionIndex& index() noexcept { return index_.pending_mut(); }
  const TransactionIndex& index() const noexcept { return index_.pending(); }
  const TableRegistry& table_registry() const noexcept { return table_registry_.pending(); }
  const SchemaRegistry& schema_registry() const noexcept { return schema_registry_.pending(); }
  const ComponentRegistry& component_registry() const noexcept {
    return component_registry_.pending();
  }
  const TransactionLimits& limits() const noexcept { return limits_; }
  void set_limits(TransactionLimits limits) { limits_ = limits; }
  ScheduledFunctionCounts& scheduled_functions() noexcept { return scheduled_functions_; }
  const FunctionUsageTrackerPtr& usage_tracker() const noexcept { return usage_tracker_; }
  // Makes this transaction's commit a link of a chain of ordered commits (see commit_chain.h).
  void chain_commit(CommitChain chain) { chain_ = std::move(chain); }
  const common::virtual_system_mapping::VirtualSystemMapping& virtual_system_mapping()
      const noexcept {
    return virtual_system_mapping_;
  }
  const runtime::RuntimePtr& runtime() const noexcept { return runtime_; }
  TransactionIdGenerator& id_generator() noexcept { return id_generator_; }
  common::document::CreationTime next_creation_time() const noexcept { return next_creation_time_; }
  // Hands out the next creation time and advances it to the next representable value.
  common::document::CreationTime take_next_creation_time();
  const TableCountSnapshotPtr& count_snapshot() const noexcept { return count_snapshot_; }
  // What this transaction used so far, as `TransactionLimits::from_budget` takes it.
  TransactionUsage usage_so_far() const;

 private:
  Transaction(Identity identity, TransactionIdGenerator id_generator,
              NestedWrites<TransactionIndex> index, NestedWrites<TableRegistry> table_registry,
              NestedWrites<SchemaRegistry> schema_registry,
              NestedWrites<ComponentRegistry> component_registry,
              TableCountSnapshotPtr count_snapshot, common::document::CreationTime creation_time,
              runtime::RuntimePtr runtime, FunctionUsageTrackerPtr usage_tracker,
              common::virtual_system_mapping::VirtualSystemMapping virtual_system_mapping);

  // The schema check of inserts, replaces and patches.
  runtime::Future<void> enforce_schema(const value::TableNamespace& ns,
                                       const common::document::ResolvedDocument& doc);

  Identity identity_;
  TransactionReadSet reads_;
  NestedWrites<Writes> writes_;
  NestedWrites<TransactionIndex> index_;
  NestedWrites<TableRegistry> table_registry_;
  NestedWrites<SchemaRegistry> schema_registry_;
  NestedWrites<ComponentRegistry> component_registry_;
  TableCountSnapshotPtr count_snapshot_;
  std::map<value::TabletId, int64_t> table_count_deltas_;
  std::map<value::TabletId, TableStats> stats_;
  runtime::RuntimePtr runtime_;
  FunctionUsageTrackerPtr usage_tracker_;
  CommitChain chain_;
  common::virtual_system_mapping::VirtualSystemMapping virtual_system_mapping_;
  TransactionIdGenerator id_generator_;
  common::document::CreationTime next_creation_time_;
  ScheduledFunctionCounts scheduled_functions_;
  TransactionLimits limits_;
};

// A transaction whose reads are observed separately: `transaction`'s read set holds only what was
// read since snooping began; `saved_reads` the set that was current then.
struct SnoopedTransaction {
  Transaction transaction;
  TransactionReadSet saved_reads;

  // Starts snooping: moves the read set aside and gives the transaction an empty one.
  static SnoopedTransaction start(Transaction transaction);
  // Puts the saved reads back with the snooped ones merged in; returns the transaction and the
  // snooped reads.
  std::pair<Transaction, TransactionReadSet> finish_snoop() &&;
};

}  // namespace quorva::database

// Lifecycle, nesting and the small lookups of a transaction. Document reads are in
// transaction_reads.cc, document writes in transaction_writes.cc.
// g++ 12 misreads the frame allocation of asio coroutines as a mismatched new/delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "database/transaction.h"

#include <fmt/format.h>

#include <mutex>
#include <set>
#include <string_view>
#include <unordered_set>

#include "base/error/error.h"
#include "base/error/panic.h"
#include "base/log/log.h"
#include "common/knobs/knobs.h"
#include "database/snapshot.h"
#include "errors/error_metadata.h"
#include "metrics/lazy.h"
#include "metrics/reporting.h"

namespace quorva::database {

namespace {

using common::interval::Interval;
using common::types::IndexedFields;

constexpr std::string_view kLogTarget = "database::transaction";

// Where the documentation of staged indexes lives; named in the index-too-large error.
constexpr std::string_view kDocsHost = "https://docs.quorva.dev";

inline constinit quorva::metrics::Lazy<quorva::metrics::Histogram>
    DATABASE_READ_TX_READ_INTERVALS_TOTAL{[] {
      return quorva::metrics::register_histogram("database_read_tx_read_intervals_total",
                                                 "Number of read intervals in a read transaction");
    }};

inline constinit quorva::metrics::Lazy<quorva::metrics::CounterVec> INDEX_TOO_LARGE_BLOCKING_WRITES{
    [] {
      return quorva::metrics::register_counter_vec(
          "index_too_large_blocking_writes",
          "Number of transactions that failed because search indexes hadn't flushed",
          {"search_type"});
    }};

runtime::Future<void> check_active_schema(Transaction& tx, value::TableNamespace ns,
                                          const common::document::ResolvedDocument& doc) {
  const value::TableName table_name = tx.table_mapping().tablet_name(doc.id().tablet_id);
  if (table_name.is_system()) co_return;
  auto active = tx.get_schema_by_state(ns, SchemaState::active());
  if (!active) co_return;
  const auto view = tx.table_mapping_no_deps().namespace_view(ns);
  if (auto error =
          active->second->check_new_document(doc, table_name, view, tx.virtual_system_mapping())) {
    throw errors::Error(std::move(*error).to_error_metadata());
  }
}

std::mutex g_schema_enforcer_mu;
SchemaEnforcer& schema_enforcer_slot() {
  static SchemaEnforcer slot = default_schema_enforcer();
  return slot;
}

}  // namespace

void set_schema_enforcer(SchemaEnforcer enforcer) {
  std::lock_guard lock(g_schema_enforcer_mu);
  schema_enforcer_slot() = enforcer ? std::move(enforcer) : default_schema_enforcer();
}

SchemaEnforcer default_schema_enforcer() { return &check_active_schema; }

runtime::Future<void> Transaction::enforce_schema(const value::TableNamespace& ns,
                                                  const common::document::ResolvedDocument& doc) {
  SchemaEnforcer enforcer;
  {
    std::lock_guard lock(g_schema_enforcer_mu);
    enforcer = schema_enforcer_slot();
  }
  co_await enforcer(*this, ns, doc);
}

// ---- FinalTransaction ----

void FinalTransaction::validate_memory_index_sizes(const indexing::IndexRegistry& registry,
                                                   const IndexSizes& text_sizes,
                                                   const IndexSizes& vector_sizes,
                                                   SearchFlusherWakeSignals* wake) const {
  const uint64_t text_hard = common::knobs::TEXT_INDEX_SIZE_HARD_LIMIT.get();
  const uint64_t vector_hard = common::knobs::VECTOR_INDEX_SIZE_HARD_LIMIT.get();

  std::set<value::TabletId> written;
  for (const auto& [id, update] : writes.updates()) written.insert(id.tablet_id);

  if (wake != nullptr) {
    wake->update_index_sizes(true, text_sizes, common::knobs::SEARCH_INDEX_SIZE_SOFT_LIMIT.get());
    wake->update_index_sizes(false, vector_sizes,
                             common::knobs::VECTOR_INDEX_SIZE_SOFT_LIMIT.get());
  }

  auto check = [&](const IndexSizes& sizes, uint64_t hard, std::string_view kind,
                   std::string_view label) {
    for (const auto& [index_id, size] : sizes) {
      if (size < hard) continue;
      const indexing::Index* index = registry.enabled_index_by_index_id(index_id);
      if (index == nullptr) index = registry.pending_index_by_index_id(index_id);
      if (index == nullptr) {
        // An index the registry no longer knows (dropped while its memory waits for the flusher)
        // belongs to no table this transaction could write: refusing here would block every
        // commit until the flusher catches up.
        log::warn(kLogTarget, "failed to find index id {}; skipping its size check",
                  index_id.to_string());
        continue;
      }
      if (!written.contains(index->name_ref().table())) continue;
      log::error(kLogTarget, "Index size for index_id {} is {}, limit for {} is {}",
                 index_id.to_string(), size, kind, hard);
      quorva::metrics::log_counter_with_labels(*INDEX_TOO_LARGE_BLOCKING_WRITES, 1,
                                               {{"search_type", std::string(label)}});
      const common::types::IndexName printable = index->name_ref().map_table(
          [&](const value::TabletId& t) { return table_mapping.tablet_name(t); });
      throw errors::Error(errors::ErrorMetadata::overloaded(
          fmt::format("{}IndexTooLarge", kind),
          fmt::format("Too many writes to {}. Spread your writes out over time or throttle them "
                      "to avoid errors. If you\u2019re importing data into a new application, "
                      "consider removing the index and adding it again after the import (you can "
                      "re-add the index as a staged index to avoid blocking your pushes: "
                      "{}/database/reading-data/indexes/#staged-indexes).",
                      printable.display(), kDocsHost)));
    }
  };
  check(text_sizes, text_hard, "Text", "text");
  check(vector_sizes, vector_hard, "Vector", "vector");
}

void FinalTransaction::validate_memory_index_sizes(const Snapshot& snapshot,
                                                   SearchFlusherWakeSignals& wake_signals) const {
  validate_memory_index_sizes(
      snapshot.index_registry, snapshot.text_indexes.flushable_in_memory_index_sizes(),
      snapshot.vector_indexes.flushable_in_memory_index_sizes(), &wake_signals);
}

// ---- Transaction ----

Transaction::Transaction(
    Identity identity, TransactionIdGenerator id_generator, TransactionIndex index,
    TableRegistry table_registry, SchemaRegistry schema_registry,
    ComponentRegistry component_registry, TableCountSnapshotPtr count_snapshot,
    common::document::CreationTime creation_time, runtime::RuntimePtr runtime,
    FunctionUsageTrackerPtr usage_tracker,
    common::virtual_system_mapping::VirtualSystemMapping virtual_system_mapping)
    : Transaction(std::move(identity), std::move(id_generator),
                  NestedWrites<TransactionIndex>(std::move(index)),
                  NestedWrites<TableRegistry>(std::move(table_registry)),
                  NestedWrites<SchemaRegistry>(std::move(schema_registry)),
                  NestedWrites<ComponentRegistry>(std::move(component_registry)),
                  std::move(count_snapshot), creation_time, std::move(runtime),
                  std::move(usage_tracker), std::move(virtual_system_mapping)) {}

Transaction::Transaction(
    Identity identity, TransactionIdGenerator id_generator, NestedWrites<TransactionIndex> index,
    NestedWrites<TableRegistry> table_registry, NestedWrites<SchemaRegistry> schema_registry,
    NestedWrites<ComponentRegistry> component_registry, TableCountSnapshotPtr count_snapshot,
    common::document::CreationTime creation_time, runtime::RuntimePtr runtime,
    FunctionUsageTrackerPtr usage_tracker,
    common::virtual_system_mapping::VirtualSystemMapping virtual_system_mapping)
    : identity_(std::move(identity)),
      writes_(Writes()),
      index_(std::move(index)),
      table_registry_(std::move(table_registry)),
      schema_registry_(std::move(schema_registry)),
      component_registry_(std::move(component_registry)),
      count_snapshot_(std::move(count_snapshot)),
      runtime_(std::move(runtime)),
      usage_tracker_(std::move(usage_tracker)),
      virtual_system_mapping_(std::move(virtual_system_mapping)),
      id_generator_(std::move(id_generator)),
      next_creation_time_(creation_time),
      limits_(TransactionLimits::defaults()) {}

Transaction::Transaction(Transaction&&) noexcept = default;
Transaction& Transaction::operator=(Transaction&&) noexcept = default;
Transaction::~Transaction() = default;

common::types::RepeatableTimestamp Transaction::begin_timestamp() const {
  // The view's snapshot is taken at a repeatable timestamp by the database handle.
  return common::types::RepeatableTimestamp::new_validated(index_.pending().timestamp());
}

void Transaction::take_table_mapping_dep() {
  const auto global = table_mapping_no_deps().namespace_view(value::TableNamespace::global());
  std::optional<value::TabletId> tables =
      global.id_if_exists(value::TableName::from_str("_tables"));
  QUORVA_CHECK(tables.has_value(), "_tables should exist");
  reads_.record_indexed_derived(common::types::TabletIndexName::by_id(*tables),
                                IndexedFields::by_id(), Interval::all());
}

const value::TableMapping& Transaction::table_mapping() {
  take_table_mapping_dep();
  return table_mapping_no_deps();
}

BootstrapTableIds Transaction::bootstrap_table_ids() {
  const auto global = table_mapping().namespace_view(value::TableNamespace::global());
  auto tables = global.id_and_number_if_exists(value::TableName::from_str("_tables"));
  QUORVA_CHECK(tables.has_value(), "_tables should exist");
  auto index = global.id_if_exists(value::TableName::from_str("_index"));
  QUORVA_CHECK(index.has_value(), "_index should exist");
  return BootstrapTableIds{*tables, *index};
}

std::optional<std::pair<value::ResolvedDocumentId, DatabaseSchemaPtr>>
Transaction::get_schema_by_state(const value::TableNamespace& ns, const SchemaState& state) {
  const auto view = table_mapping().namespace_view(ns);
  const auto name = value::TableName::from_str(kSchemasTableName);
  if (!view.name_exists(name)) return std::nullopt;
  const value::TabletId schemas_tablet = view.id(name).tablet_id;
  return schema_registry_.pending().get_by_state(ns, state, schemas_tablet, reads_);
}

std::optional<ComponentPath> Transaction::component_path_for_tablet_id(
    const value::TabletId& tablet) {
  const value::TableNamespace ns = table_mapping().tablet_namespace(tablet);
  const ComponentId id = ns.component_id() ? *ns.component_id() : ComponentId::root();
  return component_registry_.pending().get_component_path(id, reads_);
}

bool Transaction::is_system(const value::TableNamespace& ns, value::TableNumber number) {
  const auto view = table_mapping().namespace_view(ns);
  std::optional<value::TableName> name = view.name_by_number_if_exists(number);
  if (!name) return false;
  auto tablet = view.id_if_exists(*name);
  return tablet && table_mapping_no_deps().is_system_tablet(*tablet);
}

std::function<value::TableName(value::TableNumber)> Transaction::all_tables_number_to_name(
    const value::TableNamespace& ns, bool /*include_system_tables*/) {
  return common::virtual_system_mapping::all_tables_number_to_name(
      table_mapping().namespace_view(ns), virtual_system_mapping_);
}

std::map<value::TableName, TableStats> Transaction::take_stats() {
  std::map<value::TabletId, TableStats> stats = std::move(stats_);
  stats_.clear();
  std::map<value::TableName, TableStats> out;
  for (const auto& [tablet, s] : stats) {
    const value::TableMapping& mapping = table_mapping();
    value::TableName name = value::TableName::from_str("_unknown");
    if (mapping.id_exists(tablet)) {
      name = mapping.tablet_name(tablet);
    } else {
      log::warn(kLogTarget, "Tablet {} does not exist", tablet.to_string());
    }
    TableStats& entry = out[name];
    entry.rows_read += s.rows_read;
    entry.rows_written += s.rows_written;
    entry.rows_created += s.rows_created;
    entry.rows_deleted += s.rows_deleted;
  }
  return out;
}

std::optional<BiggestDocumentWrites> Transaction::biggest_document_writes() const {
  std::optional<BiggestDocumentWrites> out;
  for (const auto& [id, update] : writes_.pending().updates()) {
    auto size_and_nesting = update->new_document_size_and_nesting();
    if (!size_and_nesting) continue;
    const auto [size, nesting] = *size_and_nesting;
    if (!out) {
      out = BiggestDocumentWrites{{id, size}, {id, nesting}};
      continue;
    }
    if (size > out->max_size.second) out->max_size = {id, size};
    if (nesting > out->max_nesting.second) out->max_nesting = {id, nesting};
  }
  return out;
}

NestedTransactionToken Transaction::begin_subtransaction() {
  NestedTransactionToken token;
  token.limits = limits_;
  token.writes_depth = writes_.begin_nested();
  token.index_depth = index_.begin_nested();
  token.table_registry_depth = table_registry_.begin_nested();
  token.schema_registry_depth = schema_registry_.begin_nested();
  token.component_registry_depth = component_registry_.begin_nested();
  return token;
}

void Transaction::commit_subtransaction(const NestedTransactionToken& token) {
  writes_.commit_nested(token.writes_depth);
  index_.commit_nested(token.index_depth);
  table_registry_.commit_nested(token.table_registry_depth);
  schema_registry_.commit_nested(token.schema_registry_depth);
  component_registry_.commit_nested(token.component_registry_depth);
  limits_ = token.limits;
}

void Transaction::rollback_subtransaction(const NestedTransactionToken& token) {
  writes_.rollback_nested(token.writes_depth);
  index_.rollback_nested(token.index_depth);
  table_registry_.rollback_nested(token.table_registry_depth);
  schema_registry_.rollback_nested(token.schema_registry_depth);
  component_registry_.rollback_nested(token.component_registry_depth);
  limits_ = token.limits;
}

FinalTransaction Transaction::finalize() && {
  if (writes_.has_parent() || index_.has_parent() || table_registry_.has_parent() ||
      schema_registry_.has_parent() || component_registry_.has_parent()) {
    throw errors::Error("Nested transaction in progress");
  }
  const common::types::RepeatableTimestamp begin_ts = begin_timestamp();
  TableRegistry table_registry = std::move(table_registry_).into_flat();
  ComponentRegistry component_registry = std::move(component_registry_).into_flat();
  Writes writes = std::move(writes_).into_flat();
  return FinalTransaction{table_registry.table_mapping(),
                          std::move(component_registry),
                          begin_ts,
                          std::move(reads_),
                          std::move(writes),
                          std::move(usage_tracker_),
                          std::move(chain_)};
}

Token Transaction::into_token() && {
  if (!writes_.pending().is_empty()) throw errors::Error("Transaction isn't readonly");
  quorva::metrics::log_distribution(*DATABASE_READ_TX_READ_INTERVALS_TOTAL,
                                    static_cast<double>(reads_.num_intervals()));
  const common::types::RepeatableTimestamp ts = begin_timestamp();
  return Token(std::make_shared<const ReadSet>(std::move(reads_).into_read_set()), ts);
}

TokenAndIndexCache Transaction::into_token_and_index_cache() && {
  if (!writes_.pending().is_empty()) throw errors::Error("Transaction isn't readonly");
  quorva::metrics::log_distribution(*DATABASE_READ_TX_READ_INTERVALS_TOTAL,
                                    static_cast<double>(reads_.num_intervals()));
  std::map<common::types::IndexId, common::interval::IntervalSet> intervals;
  const indexing::IndexRegistry& registry = index_.pending().index_registry();
  for (const auto& [name, index_reads] : reads_.read_set().indexed()) {
    const indexing::Index* index = registry.get_enabled(name);
    if (index == nullptr) continue;
    intervals.insert_or_assign(index->id(), index_reads.intervals);
  }
  if (index_.has_parent()) throw errors::Error("Nested transaction in progress");
  const common::types::RepeatableTimestamp ts = begin_timestamp();
  indexing::DatabaseIndexSnapshotCache cache = std::move(index_).into_flat().into_cache();
  cache.retain_read_intervals(intervals);
  return TokenAndIndexCache{
      Token(std::make_shared<const ReadSet>(std::move(reads_).into_read_set()), ts),
      std::move(cache), ts};
}

TransactionReadsAndWrites Transaction::into_reads_and_writes() && {
  return TransactionReadsAndWrites{std::move(reads_), std::move(writes_)};
}

Transaction Transaction::clone_for_snapshot_query() const {
  QUORVA_CHECK(runtime_ != nullptr, "transaction without a runtime");
  Transaction clone(identity_, id_generator_.clone_for_snapshot_query(*runtime_),
                    NestedWrites<TransactionIndex>(index_.pending().clone_for_snapshot_query()),
                    table_registry_, schema_registry_, component_registry_, count_snapshot_,
                    next_creation_time_, runtime_, usage_tracker_, virtual_system_mapping_);
  clone.scheduled_functions_ = scheduled_functions_;
  clone.limits_ = limits_;
  clone.stats_ = stats_;
  return clone;
}

common::document::CreationTime Transaction::take_next_creation_time() {
  return next_creation_time_.increment();
}

TransactionUsage Transaction::usage_so_far() const {
  TransactionUsage usage;
  usage.user_bytes_read = reads_.user_size().bytes;
  usage.user_documents_read = reads_.user_size().documents;
  usage.user_documents_written = writes_.pending().user_size().documents;
  usage.user_bytes_written = writes_.pending().user_size().bytes;
  usage.read_intervals = reads_.num_intervals();
  usage.functions_scheduled = scheduled_functions_.scheduled_count;
  usage.scheduled_function_args_bytes = scheduled_functions_.total_argument_bytes;
  usage.largest_scheduled_function_arg = scheduled_functions_.largest_argument_bytes;
  return usage;
}

// ---- SnoopedTransaction ----

SnoopedTransaction SnoopedTransaction::start(Transaction transaction) {
  TransactionReadSet saved = std::move(transaction.reads());
  transaction.set_reads(TransactionReadSet());
  return SnoopedTransaction{std::move(transaction), std::move(saved)};
}

std::pair<Transaction, TransactionReadSet> SnoopedTransaction::finish_snoop() && {
  TransactionReadSet snooped = std::move(transaction.reads());
  transaction.set_reads(std::move(saved_reads));
  transaction.reads().merge(snooped);
  return {std::move(transaction), std::move(snooped)};
}

}  // namespace quorva::database

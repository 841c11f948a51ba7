#pragma once
// The sink of usage figures: every component that measures usage (function calls, database and
// storage traffic, storage sizes) hands usage events to one `UsageEventLogger`.
//
// Every kind of usage record is declared here (the call, per component, table, index and
// destination traffic, storage calls outside functions, and the periodic storage gauges), with the
// logger interface and a logger that drops everything. The usage tracking layer builds the
// records; the usage limits layer holds the production logger.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "common/components/component_path.h"
#include "common/runtime/runtime.h"
#include "value/table_mapping.h"
#include "value/table_name.h"

namespace quorva::events::usage {

// The storage totals of one table.
struct TableStorage {
  std::string table_name;
  // The owning component's path in its text form ("" for the root component).
  std::string component_path;
  uint64_t document_size = 0;
  uint64_t index_size = 0;
  uint64_t system_index_size = 0;

  friend bool operator==(const TableStorage&, const TableStorage&) = default;
};

// Per-table storage of the whole deployment, one list per kind of table.
struct CurrentTableStorage {
  std::vector<TableStorage> user_tables;
  std::vector<TableStorage> system_tables;
  std::vector<TableStorage> virtual_tables;

  friend bool operator==(const CurrentTableStorage&, const CurrentTableStorage&) = default;
};

// ---------------------------------------------------------------------------------------------
// The storage totals of a database snapshot, as the snapshot computes them. Only what the
// conversion below reads is declared here; the database layer fills it.

struct TableUsage {
  uint64_t document_size = 0;
  uint64_t index_size = 0;
  uint64_t system_index_size = 0;
  friend bool operator==(const TableUsage&, const TableUsage&) = default;
};

// Ordered by namespace, then by table name.
using TableUsageKey = std::pair<value::TableNamespace, value::TableName>;

struct TablesUsage {
  std::map<TableUsageKey, std::pair<TableUsage, common::components::ComponentPath>> user_tables;
  std::map<TableUsageKey, std::pair<TableUsage, common::components::ComponentPath>> system_tables;
  std::map<TableUsageKey, std::pair<TableUsage, common::components::ComponentPath>> virtual_tables;
  // Tables whose component could not be found: they have no path to report under.
  std::map<TableUsageKey, TableUsage> orphaned_tables;
};

// ---------------------------------------------------------------------------------------------

// The call itself, first event of every call's batch. Component paths are texts, none for the
// root component.
struct FunctionCall {
  std::string id;
  std::string request_id;
  // "success" or "failure".
  std::string status;
  std::string udf_id;
  // "function", "http" or "_system_job".
  std::string udf_kind;
  std::string call_type;
  // "isolate" or "node".
  std::string environment;
  std::optional<std::string> component_path;
  uint64_t memory_used_mb = 0;
  uint64_t duration_millis = 0;
  std::optional<uint64_t> user_execution_time_millis;
  // Only user calls count as function calls against usage limits.
  bool is_user_call = false;
  std::optional<std::string> response_sha256;
  bool is_occ = false;
  std::optional<std::string> occ_table_name;
  std::optional<std::string> occ_document_id;
  std::optional<std::string> occ_write_source;
  std::optional<uint64_t> occ_retry_count;
  friend bool operator==(const FunctionCall&, const FunctionCall&) = default;
};

// File storage calls a function made, per component and call name.
struct FunctionStorageCalls {
  std::string id;
  std::string udf_id;
  std::string call;
  std::optional<std::string> component_path;
  uint64_t count = 0;
  friend bool operator==(const FunctionStorageCalls&, const FunctionStorageCalls&) = default;
};

// File storage bytes a function moved, per component.
struct FunctionStorageBandwidth {
  std::string id;
  std::string udf_id;
  std::optional<std::string> component_path;
  uint64_t ingress = 0;
  uint64_t egress = 0;
  friend bool operator==(const FunctionStorageBandwidth&,
                         const FunctionStorageBandwidth&) = default;
};

// One call of the file storage API outside any function ("store", "get range", ...).
struct StorageCall {
  // The id made for this storage call; its bandwidth events carry the same one.
  std::string id;
  std::string storage_id;
  std::string call;
  std::string sha256;
  std::optional<std::string> component_path;
  std::optional<std::string> content_type;
  friend bool operator==(const StorageCall&, const StorageCall&) = default;
};

// Bytes that one storage call moved in (ingress) or out (egress).
struct StorageBandwidth {
  std::string id;
  std::string tag;
  std::optional<std::string> component_path;
  uint64_t ingress = 0;
  uint64_t egress = 0;
  friend bool operator==(const StorageBandwidth&, const StorageBandwidth&) = default;
};

// Database traffic of one table; each event fills one counter group and leaves the others 0.
struct DatabaseBandwidth {
  std::string id;
  std::string request_id;
  std::string udf_id;
  std::string table_name;
  std::optional<std::string> component_path;
  uint64_t ingress = 0;
  uint64_t ingress_v2 = 0;
  uint64_t egress = 0;
  uint64_t egress_rows = 0;
  uint64_t egress_v2 = 0;
  uint64_t virtual_table_ingress = 0;
  uint64_t virtual_table_egress = 0;
  friend bool operator==(const DatabaseBandwidth&, const DatabaseBandwidth&) = default;
};

// Bytes an action sent to one destination.
struct NetworkBandwidth {
  std::string id;
  std::string request_id;
  std::string udf_id;
  std::string url;
  std::optional<std::string> component_path;
  uint64_t egress = 0;
  friend bool operator==(const NetworkBandwidth&, const NetworkBandwidth&) = default;
};

struct InsightReadLimitCall {
  std::string table_name;
  uint64_t bytes_read = 0;
  uint64_t documents_read = 0;
  friend bool operator==(const InsightReadLimitCall&, const InsightReadLimitCall&) = default;
};

// A call that read close to the transaction read limits.
struct InsightReadLimit {
  std::string id;
  std::string request_id;
  std::string udf_id;
  std::optional<std::string> component_path;
  std::vector<InsightReadLimitCall> calls;
  bool success = false;
  friend bool operator==(const InsightReadLimit&, const InsightReadLimit&) = default;
};

// Vector traffic of one table: one of the three figures per event.
struct VectorBandwidth {
  std::string id;
  std::string udf_id;
  std::string table_name;
  std::optional<std::string> component_path;
  uint64_t ingress = 0;
  uint64_t egress = 0;
  uint64_t index_ingress = 0;
  friend bool operator==(const VectorBandwidth&, const VectorBandwidth&) = default;
};

struct TextBandwidth {
  std::string id;
  std::string udf_id;
  std::string table_name;
  std::optional<std::string> component_path;
  uint64_t ingress = 0;
  friend bool operator==(const TextBandwidth&, const TextBandwidth&) = default;
};

// Searches of one text index; `index_name` is "table.descriptor".
struct TextQuery {
  std::string id;
  std::string udf_id;
  std::string table_name;
  std::string index_name;
  std::optional<std::string> component_path;
  uint64_t num_searches = 0;
  uint64_t bytes_searched = 0;
  friend bool operator==(const TextQuery&, const TextQuery&) = default;
};

struct VectorQuery {
  std::string id;
  std::string udf_id;
  std::string table_name;
  std::string index_name;
  std::optional<std::string> component_path;
  uint64_t num_searches = 0;
  uint64_t bytes_searched = 0;
  uint64_t dimensions = 0;
  friend bool operator==(const VectorQuery&, const VectorQuery&) = default;
};

struct AuditLogBandwidth {
  std::string id;
  std::string udf_id;
  std::optional<std::string> component_path;
  uint64_t egress = 0;
  friend bool operator==(const AuditLogBandwidth&, const AuditLogBandwidth&) = default;
};

// Gauge records: per-table index storage and document counts.
struct TableIndexStorage {
  std::string table_name;
  std::string component_path;
  uint64_t size = 0;
  friend bool operator==(const TableIndexStorage&, const TableIndexStorage&) = default;
};
using TableVectorStorage = TableIndexStorage;
using TableTextStorage = TableIndexStorage;

struct TableDocumentCount {
  std::string table_name;
  std::string component_path;
  uint64_t count = 0;
  friend bool operator==(const TableDocumentCount&, const TableDocumentCount&) = default;
};

struct CurrentVectorStorage {
  std::vector<TableVectorStorage> tables;
  friend bool operator==(const CurrentVectorStorage&, const CurrentVectorStorage&) = default;
};

struct CurrentTextStorage {
  std::vector<TableTextStorage> tables;
  friend bool operator==(const CurrentTextStorage&, const CurrentTextStorage&) = default;
};

// `total_size` is file plus backup storage; `reserved_size` is always 0.
struct CurrentFileStorage {
  std::string tag;
  uint64_t total_size = 0;
  uint64_t file_storage_size = 0;
  uint64_t backup_storage_size = 0;
  uint64_t reserved_size = 0;
  friend bool operator==(const CurrentFileStorage&, const CurrentFileStorage&) = default;
};

struct CurrentDocumentCounts {
  std::vector<TableDocumentCount> tables;
  std::vector<TableDocumentCount> system_tables;
  friend bool operator==(const CurrentDocumentCounts&, const CurrentDocumentCounts&) = default;
};

struct CurrentBackendState {
  std::string system_stop_state;
  std::string usage_limit_stop_state;
  std::string user_stop_state;
  friend bool operator==(const CurrentBackendState&, const CurrentBackendState&) = default;
};

// One usage record.
class UsageEvent {
 public:
  using Variant =
      std::variant<FunctionCall, FunctionStorageCalls, FunctionStorageBandwidth, StorageCall,
                   StorageBandwidth, DatabaseBandwidth, NetworkBandwidth, InsightReadLimit,
                   VectorBandwidth, TextBandwidth, TextQuery, VectorQuery, AuditLogBandwidth,
                   CurrentVectorStorage, CurrentTextStorage, CurrentTableStorage,
                   CurrentFileStorage, CurrentDocumentCounts, CurrentBackendState>;

  UsageEvent(Variant v) : v_(std::move(v)) {}  // NOLINT(google-explicit-constructor)
  template <typename T>
    requires std::is_constructible_v<Variant, T> && (!std::is_same_v<std::decay_t<T>, Variant>) &&
             (!std::is_same_v<std::decay_t<T>, UsageEvent>)
  UsageEvent(T event) : v_(std::move(event)) {}  // NOLINT(google-explicit-constructor)

  // Each of the first three maps becomes one list in key order; tables whose component is unknown
  // are left out.
  static UsageEvent from(TablesUsage usage);

  const Variant& variant() const { return v_; }
  template <typename T>
  const T* get_if() const {
    return std::get_if<T>(&v_);
  }
  const CurrentTableStorage* current_table_storage() const {
    return std::get_if<CurrentTableStorage>(&v_);
  }

  friend bool operator==(const UsageEvent&, const UsageEvent&) = default;

 private:
  Variant v_;
};

// Where usage events go. Shared by every component that reports usage (through shared_ptr) and
// called from many tasks at once: implementations must be thread-safe.
class UsageEventLogger {
 public:
  virtual ~UsageEventLogger() = default;
  virtual std::string debug_string() const = 0;
  // Takes the events; the caller awaits the returned operation.
  virtual runtime::Future<void> record_async(std::vector<UsageEvent> events) = 0;
  // Completes once the logger has stopped; a failure is thrown. A logger that forwards to another
  // shuts that one down in turn and passes on its outcome.
  virtual runtime::Future<void> shutdown() = 0;
};

// Drops every event; holds no state.
class NoOpUsageEventLogger final : public UsageEventLogger {
 public:
  std::string debug_string() const override { return "NoOpUsageEventLogger"; }
  runtime::Future<void> record_async(std::vector<UsageEvent> events) override;
  runtime::Future<void> shutdown() override;
};

}  // namespace quorva::events::usage

#pragma once
// The sink of usage figures: every component that measures usage (function calls, database and
// storage traffic, storage sizes) hands usage events to one `UsageEventLogger`.
//
// The usage tracking layer owns the full list of event kinds and the production logger that feeds
// usage limits; this module declares the interface, a logger that drops everything, and the one
// kind built here: the per-table storage totals of a database snapshot (`CurrentTableStorage`).
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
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

// One function call: the function (or the system job) that ran, its ids, the kind of call, and
// the database bytes it read and wrote.
struct FunctionCall {
  std::string udf_id;
  std::string execution_id;
  std::string request_id;
  std::string call_type;
  bool success = true;
  uint64_t database_egress_bytes = 0;
  uint64_t database_ingress_bytes = 0;
  friend bool operator==(const FunctionCall&, const FunctionCall&) = default;
};

// One call of the file storage API ("store", "get range", ...).
struct StorageCall {
  std::string component_path;
  std::string storage_api;
  std::string storage_id;
  std::optional<std::string> content_type;
  std::string sha256;
  friend bool operator==(const StorageCall&, const StorageCall&) = default;
};

// Bytes that one storage call moved in (ingress) or out (egress).
struct StorageBandwidth {
  std::string component_path;
  std::string storage_id;
  std::string tag;
  uint64_t ingress = 0;
  uint64_t egress = 0;
  friend bool operator==(const StorageBandwidth&, const StorageBandwidth&) = default;
};

// One usage record.
class UsageEvent {
 public:
  using Variant = std::variant<CurrentTableStorage, FunctionCall, StorageCall, StorageBandwidth>;

  UsageEvent(Variant v) : v_(std::move(v)) {}  // NOLINT(google-explicit-constructor)

  // Each of the first three maps becomes one list in key order; tables whose component is unknown
  // are left out.
  static UsageEvent from(TablesUsage usage);

  const Variant& variant() const { return v_; }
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

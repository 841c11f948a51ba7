#pragma once
// What one function execution used, as its tracker counted it, and the tracker that counts it.
//
// `FunctionUsageStats` keeps every figure under the component and the table (or file storage
// call, virtual table, index or URL) it belongs to. Maps are ordered by key (component path first,
// then the text) and hold an entry only once something was added under its key; a missing key
// reads as 0. `aggregate` sums it into the 17 flat totals kept with an execution's log record.
//
// `UsageStatsTracker` is the accumulator of one execution: every holder of the shared handle
// (the transaction, the action environment, nested calls) adds to the one record, under a plain
// lock held for one update or one copy. System tables never count as database, text or vector
// traffic: the callers pass whether the table is a system table, and such calls change nothing.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "common/components/component_path.h"
#include "database/usage.h"
#include "events/storage_usage.h"

namespace quorva::database {

struct TextIndexQueryUsage {
  uint64_t num_searches = 0;
  uint64_t bytes_searched = 0;
  friend bool operator==(const TextIndexQueryUsage&, const TextIndexQueryUsage&) = default;
};

struct VectorIndexQueryUsage {
  uint64_t num_searches = 0;
  uint64_t bytes_searched = 0;
  // The sum over the searches of the query vectors' lengths.
  uint64_t dimensions = 0;
  friend bool operator==(const VectorIndexQueryUsage&, const VectorIndexQueryUsage&) = default;
};

struct AggregatedFunctionUsageStats {
  uint64_t database_read_bytes = 0;
  uint64_t database_write_bytes = 0;
  uint64_t database_io_read_bytes = 0;
  uint64_t database_io_write_bytes = 0;
  uint64_t database_read_documents = 0;
  uint64_t database_write_documents = 0;
  uint64_t database_write_index_rows = 0;
  uint64_t file_storage_read_bytes = 0;
  uint64_t file_storage_write_bytes = 0;
  uint64_t vector_storage_read_bytes = 0;
  uint64_t vector_storage_write_bytes = 0;
  uint64_t text_index_write_bytes = 0;
  uint64_t text_search_query_bytes = 0;
  uint64_t vector_search_query_bytes = 0;
  uint64_t network_egress_bytes = 0;
  uint64_t vector_index_write_bytes = 0;
  uint64_t audit_log_egress_bytes = 0;
  friend bool operator==(const AggregatedFunctionUsageStats&,
                         const AggregatedFunctionUsageStats&) = default;
};

struct FunctionUsageStats {
  // (component, text): a table's display name, a file storage call, a virtual table or an index.
  using Key = std::pair<common::components::ComponentPath, std::string>;
  using PerKey = std::map<Key, uint64_t>;
  using PerComponent = std::map<common::components::ComponentPath, uint64_t>;

  PerKey storage_calls;
  PerComponent storage_ingress;
  PerComponent storage_egress;
  PerKey database_ingress;
  PerKey database_ingress_v2;
  PerKey database_egress;
  PerKey database_egress_v2;
  PerKey virtual_table_ingress;
  PerKey virtual_table_egress;
  PerKey database_egress_rows;
  PerKey database_ingress_rows;
  uint64_t database_ingress_index_rows = 0;
  PerKey vector_ingress;
  PerKey vector_index_ingress;
  PerKey vector_egress;
  PerKey text_ingress;
  std::map<Key, TextIndexQueryUsage> text_index_queries;
  std::map<Key, VectorIndexQueryUsage> vector_index_queries;
  // By destination URL, as given.
  std::map<std::string, uint64_t> fetch_egress;
  uint64_t audit_log_egress = 0;
  // When set, first-accounting database ingress is not counted.
  bool v1_database_ingress_disabled = false;

  // Adds every entry of `other` to the entry of the same key (created at 0). Neither record's
  // `v1_database_ingress_disabled` is consulted or changed. Sums saturate rather than wrap.
  void add(const FunctionUsageStats& other);
  AggregatedFunctionUsageStats aggregate() const;

  friend bool operator==(const FunctionUsageStats&, const FunctionUsageStats&) = default;
};

// The process-wide file storage counters: "storage_calls_total", "storage_ingress_bytes" and
// "storage_egress_bytes".
void log_storage_call();
void log_storage_ingress_size(uint64_t bytes);
void log_storage_egress_size(uint64_t bytes);

// Also the storage usage of a function's own file calls: a call counts once under (component,
// call name), its bytes as storage ingress or egress of the component.
class UsageStatsTracker final : public FunctionUsageTracker,
                                public events::usage::StorageUsageTracker,
                                public std::enable_shared_from_this<UsageStatsTracker> {
 public:
  // A fresh, empty accumulator.
  static std::shared_ptr<UsageStatsTracker> make() { return std::make_shared<UsageStatsTracker>(); }

  void track_database_egress(const common::components::ComponentPath& component,
                             const value::TableName& table, uint64_t bytes,
                             bool is_system) override;
  void track_database_egress_v2(const common::components::ComponentPath& component,
                                const value::TableName& table, uint64_t bytes,
                                bool is_system) override;
  void track_virtual_table_egress(const common::components::ComponentPath& component,
                                  const value::TableName& virtual_table, uint64_t bytes) override;
  void track_database_egress_rows(const common::components::ComponentPath& component,
                                  const value::TableName& table, uint64_t rows,
                                  bool is_system) override;
  void track_database_ingress(const common::components::ComponentPath& component,
                              const value::TableName& table, uint64_t bytes,
                              bool is_system) override;
  void track_database_ingress_v2(const common::components::ComponentPath& component,
                                 const value::TableName& table, uint64_t bytes,
                                 bool is_system) override;
  void track_virtual_table_ingress(const common::components::ComponentPath& component,
                                   const value::TableName& virtual_table, uint64_t bytes) override;
  void track_database_ingress_rows(const common::components::ComponentPath& component,
                                   const value::TableName& table, uint64_t rows,
                                   bool is_system) override;
  void track_database_ingress_index_rows(uint64_t index_rows, bool is_system) override;
  void track_vector_ingress(const common::components::ComponentPath& component,
                            const value::TableName& table, uint64_t document_bytes,
                            uint64_t vector_bytes, bool is_system) override;
  void track_text_ingress(const common::components::ComponentPath& component,
                          const value::TableName& table, uint64_t text_bytes,
                          bool is_system) override;
  void track_text_query(const common::components::ComponentPath& component,
                        const std::string& index, uint64_t bytes) override;

  // The bytes that vector searches returned: counted as database egress and as vector egress.
  void track_vector_egress(const common::components::ComponentPath& component,
                           const value::TableName& table, uint64_t bytes);
  void track_vector_query(const common::components::ComponentPath& component,
                          const std::string& index, uint64_t bytes, uint64_t query_size);
  // Keyed by the text the caller gives (an action's fetch passes the URL's origin).
  void track_fetch_egress(const std::string& url, uint64_t bytes);
  runtime::Future<std::shared_ptr<events::usage::StorageCallTracker>> track_storage_call(
      common::components::ComponentPath component, std::string storage_api,
      common::types::StorageUuid storage_id, std::optional<std::string> content_type,
      value::Sha256Digest sha256) override;
  void track_storage_ingress(const common::components::ComponentPath& component, uint64_t bytes);
  void track_storage_egress(const common::components::ComponentPath& component, uint64_t bytes);
  void track_audit_log_egress(uint64_t bytes);
  // Stops first-accounting ingress for every holder of this record; never undone.
  void without_v1_database_ingress();

  // Merges the usage of a nested run into this record.
  void add(const FunctionUsageStats& stats);
  // A copy of what was counted so far; the record keeps counting.
  FunctionUsageStats gather_user_stats() const;

 private:
  mutable std::mutex mu_;
  FunctionUsageStats stats_;
};

}  // namespace quorva::database

#pragma once
// The usage figures of one function execution: the read set reports document egress to them,
// the committer a commit's ingress.
// The usage-tracking layer implements this (shared and internally locked); a transaction holds it
// for its whole life.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/execution_context/execution_id.h"
#include "common/execution_context/request_id.h"
#include "common/runtime/runtime.h"

#include "common/components/component_path.h"
#include "common/functions/udf_identifier.h"
#include "events/call_type.h"
#include "value/table_name.h"

namespace quorva::database {

class FunctionUsageTracker {
 public:
  virtual ~FunctionUsageTracker() = default;
  virtual void track_database_egress(const common::components::ComponentPath& component,
                                     const value::TableName& table, uint64_t bytes,
                                     bool is_system) = 0;
  virtual void track_database_egress_v2(const common::components::ComponentPath& component,
                                        const value::TableName& table, uint64_t bytes,
                                        bool is_system) = 0;
  virtual void track_virtual_table_egress(const common::components::ComponentPath& component,
                                          const value::TableName& virtual_table,
                                          uint64_t bytes) = 0;
  virtual void track_database_egress_rows(const common::components::ComponentPath& component,
                                          const value::TableName& table, uint64_t rows,
                                          bool is_system) = 0;

  // Ingress, recorded for each commit by `track_commit` (write_batcher.h). A tracker that does
  // not count ingress (a read-only execution) keeps these defaults, which record nothing.
  virtual void track_database_ingress(const common::components::ComponentPath& /*component*/,
                                      const value::TableName& /*table*/, uint64_t /*bytes*/,
                                      bool /*is_system*/) {}
  virtual void track_database_ingress_v2(const common::components::ComponentPath& /*component*/,
                                         const value::TableName& /*table*/, uint64_t /*bytes*/,
                                         bool /*is_system*/) {}
  virtual void track_virtual_table_ingress(
      const common::components::ComponentPath& /*component*/,
      const value::TableName& /*virtual_table*/, uint64_t /*bytes*/) {}
  virtual void track_database_ingress_rows(const common::components::ComponentPath& /*component*/,
                                           const value::TableName& /*table*/, uint64_t /*rows*/,
                                           bool /*is_system*/) {}
  virtual void track_database_ingress_index_rows(uint64_t /*index_rows*/, bool /*is_system*/) {}
  virtual void track_vector_ingress(const common::components::ComponentPath& /*component*/,
                                    const value::TableName& /*table*/, uint64_t /*document_bytes*/,
                                    uint64_t /*vector_bytes*/, bool /*is_system*/) {}
  virtual void track_text_ingress(const common::components::ComponentPath& /*component*/,
                                  const value::TableName& /*table*/, uint64_t /*text_bytes*/,
                                  bool /*is_system*/) {}
  // One text query of `index` (written table.descriptor) and the index's pricing size.
  virtual void track_text_query(const common::components::ComponentPath& /*component*/,
                                const std::string& /*index*/, uint64_t /*bytes*/) {}
};

// The database bytes one call read (egress) and wrote (ingress) in one table.
struct TableUsage {
  common::components::ComponentPath component;
  value::TableName table;
  uint64_t egress_bytes = 0;
  uint64_t ingress_bytes = 0;
  bool is_virtual = false;
};

// One call as the usage layer records it: the function (for background work, a system job named
// by text), its ids, the kind of call, whether it succeeded and what it used.
struct CallUsage {
  std::string function;
  common::execution_context::ExecutionId execution_id;
  common::execution_context::RequestId request_id;
  std::string call_type;
  bool success = true;
  std::vector<TableUsage> tables;
};

struct FunctionUsageStats;  // usage_stats.h

// Where calls' usage goes. The usage-tracking layer implements it; the database's own background
// work reports to `NoopUsageCounter` when it is given none.
class UsageCounter {
 public:
  virtual ~UsageCounter() = default;
  // One finished call: what ran, its ids, its kind, whether it succeeded and what its tracker
  // gathered. Completes once the usage events have been handed over.
  virtual runtime::Future<void> track_call(common::functions::UdfIdentifier udf_id,
                                           common::execution_context::ExecutionId execution_id,
                                           common::execution_context::RequestId request_id,
                                           events::usage::CallType call_type, bool success,
                                           FunctionUsageStats stats) = 0;
  // The short form: `call.function` names a system job, `call.call_type` is a call type's text
  // (an unknown text counts as an index backfill), and each table's bytes count in both database
  // accountings. Kept for callers that have no tracker of their own.
  virtual runtime::Future<void> track_call(CallUsage call);
};

class NoopUsageCounter final : public UsageCounter {
 public:
  using UsageCounter::track_call;
  runtime::Future<void> track_call(common::functions::UdfIdentifier udf_id,
                                   common::execution_context::ExecutionId execution_id,
                                   common::execution_context::RequestId request_id,
                                   events::usage::CallType call_type, bool success,
                                   FunctionUsageStats stats) override;
};

using UsageCounterPtr = std::shared_ptr<UsageCounter>;

}  // namespace quorva::database

#pragma once
// The usage figures of one function execution, as the read set reports document egress to them.
// The usage-tracking layer implements this (shared and internally locked); a transaction holds it
// for its whole life.
#include <cstdint>
#include <string>

#include "common/components/component_path.h"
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
};

}  // namespace quorva::database

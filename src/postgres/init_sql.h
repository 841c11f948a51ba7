#pragma once
// The statements that create a Postgres store's tables, keys and indexes, in the order they run.
// Each one leaves existing objects and rows as they are, so the list can run again on a store
// that already has them (every opening runs it). The statements that build keys and secondary
// indexes are marked: a bulk load skips them at opening and runs them once it has finished.
#include <string>
#include <vector>

#include "postgres/names.h"

namespace quorva::postgres {

struct InitStatement {
  // Names the schema as "@db_name" and the instance as "@instance_name".
  std::string text;
  // Builds a primary key or secondary index (run after a bulk load instead of at opening).
  bool after_load;
};

// The eight statements of the single-instance or the multitenant layout. `schema` is the
// store's schema: the existence checks take its name as a string literal, which the connection's
// substitution does not produce.
std::vector<InitStatement> init_statements(bool multitenant, const SchemaName& schema);

}  // namespace quorva::postgres

#pragma once
// The fixture of the model tests: a whole database over a SQLite file whose system tables are
// created the way start-up creates a missing one (its default number, its own indexes enabled).
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "database/system_query/system_table.h"
#include "database/tests/sqlite_database_test.h"
#include "model/initialize.h"
#include "model/system_tables.h"

namespace quorva::model::testing {

// `base` with the given keys replaced; none removes the key.
inline value::QuorvaObject with_changes(
    value::QuorvaObject base,
    std::vector<std::pair<std::string, std::optional<value::QuorvaValue>>> changes) {
  value::FieldMap m = std::move(base).into_map();
  for (auto& [k, v] : changes) {
    if (v) {
      m.insert_or_assign(value::FieldName::from_str(k), std::move(*v));
    } else {
      m.erase(value::FieldName::from_str(k));
    }
  }
  return value::QuorvaObject::try_from(std::move(m));
}

class ModelDatabaseTest : public database::testing::SqliteDatabaseTest {
 protected:
  using SqliteDatabaseTest::SqliteDatabaseTest;

  // Creates the system table `T` in `ns`, committed.
  template <database::SystemTable T>
  void create_table(value::TableNamespace ns = value::TableNamespace::global()) {
    database::Transaction tx = begin();
    ASSERT_TRUE(run(initialize_application_system_table(tx, *database::erased_system_table<T>(),
                                                        std::move(ns), DEFAULT_TABLE_NUMBERS())));
    commit(std::move(tx));
  }
};

}  // namespace quorva::model::testing

// `_environment_variables`: the stored form and the model (get_all, delete and its identity
// check, the preloaded lookup and the reads it records).
#include <gtest/gtest.h>

// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "errors/error_chain.h"
#include "errors/testing.h"
#include "model/environment_variables/environment_variables.h"
#include "model/tests/state_test_util.h"

namespace quorva::model::testing {
namespace {
namespace environment_variables_test {

using common::env_vars::EnvVarName;
using common::env_vars::EnvVarValue;
using environment_variables::EnvironmentVariablesModel;
using environment_variables::EnvironmentVariablesTable;
using environment_variables::PersistedEnvironmentVariable;

value::QuorvaObject row(std::string name, std::string value) {
  return obj({{"name", str(std::move(name))}, {"value", str(std::move(value))}});
}

PersistedEnvironmentVariable var(std::string name, std::string value) {
  return PersistedEnvironmentVariable{{EnvVarName::from_str(name), EnvVarValue::from_str(value)}};
}

TEST(EnvironmentVariableRecordTest, StoredForm) {
  EXPECT_EQ(var("API_KEY", "secret").to_object(), row("API_KEY", "secret"));
  struct Case {
    const char* name;
    value::QuorvaObject body;
    std::optional<PersistedEnvironmentVariable> record;
    std::string error;
    std::optional<std::string> tag;
  };
  std::vector<Case> cases = {
      {"valid", row("A_1", "x"), var("A_1", "x"), "", std::nullopt},
      {"extra field", with_changes(row("A", "x"), {{"other", i64(1)}}), var("A", "x"), "", std::nullopt},
      {"value of 8192 bytes", row("A", std::string(8192, 'v')), var("A", std::string(8192, 'v')), "", std::nullopt},
      {"name of 256 bytes", row(std::string(256, 'n'), "x"), var(std::string(256, 'n'), "x"), "", std::nullopt},
      {"value of 8193 bytes", row("A", std::string(8193, 'v')), std::nullopt, "", "EnvironmentVariableValueTooLarge"},
      {"name of 257 bytes", row(std::string(257, 'n'), "x"), std::nullopt, "", "EnvironmentVariableNameTooLong"},
      {"name starting with a digit", row("1A", "x"), std::nullopt, "", "EnvironmentVariableNameInvalid"},
      {"missing name", obj({{"value", str("x")}}), std::nullopt, "missing field `name`", std::nullopt},
      {"missing value", obj({{"name", str("A")}}), std::nullopt, "missing field `value`", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = read_stored<PersistedEnvironmentVariable>(c.body);
    EXPECT_EQ(out.record, c.record);
    if (c.tag) {
      // The name and value rules keep their client error beneath the document's context.
      try {
        (void)common::document::parse_document<PersistedEnvironmentVariable>(doc_of(c.body));
        ADD_FAILURE() << "read";
      } catch (const errors::Error& e) {
        EXPECT_EQ(tag_of(e), c.tag);
        EXPECT_NE(e.chain().find("Failed to parse document id: "), std::string::npos);
      }
    } else {
      EXPECT_EQ(out.error, c.error);
    }
  }
}

TEST(EnvironmentVariableRecordTest, TheQueryOfOneName) {
  common::query::Query q = environment_variables::value_query_from_env_var(EnvVarName::from_str("A"));
  const auto* range = std::get_if<common::query::IndexRange>(&q.source);
  ASSERT_NE(range, nullptr);
  EXPECT_EQ(range->index_name.to_string(), "_environment_variables.by_name");
  ASSERT_EQ(range->range.size(), 1u);
  EXPECT_EQ(range->range[0].kind, common::query::IndexRangeExpression::Kind::Eq);
  EXPECT_TRUE(q.operators.empty());
}

class EnvironmentVariablesModelTest : public StateDb {
 protected:
  void SetUp() override {
    StateDb::SetUp();
    create_table<EnvironmentVariablesTable>();
  }
  environment_variables::EnvironmentVariables get_all() {
    database::Transaction tx = begin();
    return run(EnvironmentVariablesModel(tx).get_all());
  }
};

TEST_F(EnvironmentVariablesModelTest, GetAllAndDelete) {
  EXPECT_TRUE(get_all().empty());
  insert_committed<EnvironmentVariablesTable>(row("B", "2"));
  insert_committed<EnvironmentVariablesTable>(row("A", "1"));
  auto all = get_all();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all.begin()->first.as_str(), "A");
  EXPECT_EQ(all.rbegin()->second.as_str(), "2");

  {
    database::Transaction tx = begin();
    EXPECT_FALSE(run(EnvironmentVariablesModel(tx).delete_variable(EnvVarName::from_str("MISSING"))));
    EXPECT_TRUE(tx.writes().is_empty());
    auto removed = run(EnvironmentVariablesModel(tx).delete_variable(EnvVarName::from_str("A")));
    EXPECT_EQ(removed, var("A", "1"));
    commit(std::move(tx));
  }
  all = get_all();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all.begin()->first.as_str(), "B");

  insert_committed<EnvironmentVariablesTable>(row("B", "again"));
  database::Transaction tx = begin();
  EXPECT_EQ(run_error(EnvironmentVariablesModel(tx).get_all()).display(), "Duplicate environment variable");
  EXPECT_EQ(run_error(EnvironmentVariablesModel(tx).delete_variable(EnvVarName::from_str("B"))).display(),
            "Received more than one value for query");
}

TEST_F(EnvironmentVariablesModelTest, OnlyTheAdminAndTheSystemMayDelete) {
  insert_committed<EnvironmentVariablesTable>(row("A", "1"));
  database::Transaction tx = begin(common::identity::Identity::unknown());
  errors::Error e = run_error(EnvironmentVariablesModel(tx).delete_variable(EnvVarName::from_str("A")));
  EXPECT_EQ(tag_of(e), "SystemIdentityRequired");
  EXPECT_EQ(e.display(), "Operation delete_environment_variable not permitted");
  EXPECT_EQ(get_all().size(), 1u);
}

TEST_F(EnvironmentVariablesModelTest, APreloadedLookupDependsOnlyOnTheNameItAsked) {
  insert_committed<EnvironmentVariablesTable>(row("PRESENT", "here"));
  auto lookup_then = [&](const char* asked, const char* inserted_meanwhile) {
    database::Transaction tx = begin();
    auto preloaded = run(EnvironmentVariablesModel(tx).preload());
    std::optional<EnvVarValue> v = preloaded.get(tx, EnvVarName::from_str(asked));
    // A write of its own, so that its reads are checked at commit.
    insert_raw<EnvironmentVariablesTable>(tx, row("OWN_WRITE", "x"));
    insert_committed<EnvironmentVariablesTable>(row(inserted_meanwhile, "new"));
    auto caught = errors::testing::catch_error([&] { commit(std::move(tx)); });
    return std::pair{v, caught.tag};
  };
  auto [present, ok] = lookup_then("PRESENT", "OTHER");
  ASSERT_TRUE(present);
  EXPECT_EQ(present->as_str(), "here");
  EXPECT_FALSE(ok.has_value());
  // The name asked but absent: inserting it later conflicts; inserting another does not.
  auto [absent, conflict] = lookup_then("LATER", "LATER");
  EXPECT_FALSE(absent);
  EXPECT_EQ(conflict, "OptimisticConcurrencyControlFailure");

  // Rows written by the transaction after preloading are not seen.
  database::Transaction tx = begin();
  auto preloaded = run(EnvironmentVariablesModel(tx).preload());
  insert_raw<EnvironmentVariablesTable>(tx, row("FRESH", "x"));
  EXPECT_FALSE(preloaded.get(tx, EnvVarName::from_str("FRESH")));
}

class WithoutTheTable : public StateDb {};

TEST_F(WithoutTheTable, PreloadNeedsAPhysicalTable) {
  database::Transaction tx = begin();
  errors::Error e = run_error(EnvironmentVariablesModel(tx).preload());
  EXPECT_EQ(e.display().rfind("Can only preload ranges on physical tables. Failed for index: ", 0), 0u) << e.display();
  EXPECT_NE(e.display().find("Missing("), std::string::npos) << e.display();
}

}  // namespace environment_variables_test
}  // namespace
}  // namespace quorva::model::testing

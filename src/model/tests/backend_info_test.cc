// Deployment information: reading its stored form and the read of the model (no row, one row,
// two rows).
#include <gtest/gtest.h>

// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "model/backend_info/backend_info.h"
#include "model/tests/state_test_util.h"

namespace quorva::model::testing {
namespace {
namespace backend_info_test {

using backend_info::BackendInfoModel;
using backend_info::BackendInfoPersisted;
using backend_info::BackendInfoTable;
using backend_info::DeploymentType;
using V = value::QuorvaValue;

// The required fields, with `extra` added (replacing a required one of the same name).
value::QuorvaObject info(std::vector<std::pair<std::string, V>> extra = {}) {
  std::vector<std::pair<std::string, V>> fields = {
      {"org", i64(1)}, {"project", i64(2)}, {"instance", i64(3)}, {"deploymentType", str("prod")}};
  for (auto& f : extra) fields.push_back(std::move(f));
  return obj(std::move(fields));
}

TEST(BackendInfoRecordTest, MinimalRow) {
  auto out = read_stored<BackendInfoPersisted>(info());
  ASSERT_TRUE(out.record.has_value()) << out.error;
  BackendInfoPersisted expected;
  expected.org = 1;
  expected.project = 2;
  expected.instance = 3;
  expected.deployment_type = DeploymentType::Prod;
  EXPECT_EQ(*out.record, expected);
}

TEST(BackendInfoRecordTest, FullRow) {
  auto out =
      read_stored<BackendInfoPersisted>(info({{"deploymentType", str("custom")},
                                              {"deploymentRef", str("happy-otter-123")},
                                              {"provisionConcurrency", i64((int64_t{1} << 32) + 1)},
                                              {"projectName", str("Shop")},
                                              {"projectSlug", str("shop")},
                                              {"sendLogsToClient", V::boolean(false)},
                                              {"extra", V::array({i64(1), i64(2)})}}));
  ASSERT_TRUE(out.record.has_value()) << out.error;
  EXPECT_EQ(out.record->deployment_type, DeploymentType::Custom);
  EXPECT_EQ(out.record->deployment_ref, "happy-otter-123");
  // Only the low 32 bits are kept.
  EXPECT_EQ(out.record->provision_concurrency, 1);
  EXPECT_EQ(out.record->project_name, "Shop");
  EXPECT_EQ(out.record->project_slug, "shop");
  EXPECT_EQ(out.record->send_logs_to_client, false);
}

TEST(BackendInfoRecordTest, OptionalFieldsAbsentOrNull) {
  auto out = read_stored<BackendInfoPersisted>(info({{"projectName", V::null()},
                                                     {"provisionConcurrency", V::null()},
                                                     {"sendLogsToClient", V::null()}}));
  ASSERT_TRUE(out.record.has_value()) << out.error;
  EXPECT_EQ(out.record->project_name, std::nullopt);
  EXPECT_EQ(out.record->provision_concurrency, 0);
  EXPECT_EQ(out.record->send_logs_to_client, std::nullopt);
}

TEST(BackendInfoRecordTest, Refusals) {
  struct Case {
    const char* name;
    value::QuorvaObject body;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"type in other case", info({{"deploymentType", str("Prod")}}), "Matching variant not found"},
      {"unknown type", info({{"deploymentType", str("staging")}}), "Matching variant not found"},
      {"float id", info({{"org", V::float64(1.5)}}),
       "Invalid type: received Float64, expected Int64"},
      {"number as name", info({{"projectName", i64(7)}}),
       "Invalid type: received Int64, expected String"},
      {"string as flag", info({{"sendLogsToClient", str("yes")}}),
       "Invalid type: received String, expected Boolean"},
      // The first missing field in declaration order is named.
      {"missing two", obj({{"org", i64(1)}, {"project", i64(2)}}), "missing field `instance`"},
      {"missing type", obj({{"org", i64(1)}, {"project", i64(2)}, {"instance", i64(3)}}),
       "missing field `deploymentType`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_stored<BackendInfoPersisted>(c.body).error, c.error);
  }
}

class BackendInfoModelTest : public StateDb {};

TEST_F(BackendInfoModelTest, NoneOneOrTooMany) {
  {
    database::Transaction tx = begin();
    EXPECT_EQ(run_error(BackendInfoModel(tx).get()).display(),
              "Index _backend_info.by_id not present in Global");
  }
  create_table<BackendInfoTable>();
  {
    database::Transaction tx = begin();
    EXPECT_FALSE(run(BackendInfoModel(tx).get()).has_value());
  }
  value::ResolvedDocumentId id =
      insert_committed<BackendInfoTable>(info({{"deploymentType", str("dev")}}));
  for (bool in_memory : {false, true}) {
    SCOPED_TRACE(in_memory);
    if (in_memory) load_in_memory<BackendInfoTable>();
    database::Transaction tx = begin();
    auto row = run(BackendInfoModel(tx).get());
    ASSERT_TRUE(row.has_value());
    EXPECT_EQ((*row)->id(), id);
    EXPECT_EQ((*row)->value().deployment_type, DeploymentType::Dev);
  }
  database::Transaction tx = begin();
  (void)insert_raw<BackendInfoTable>(tx, info());
  EXPECT_EQ(run_error(BackendInfoModel(tx).get()).display(),
            "expected at most 1 document from index _backend_info.by_id, got 2");
}

TEST_F(BackendInfoModelTest, BadRowFailsEveryRead) {
  create_table<BackendInfoTable>();
  (void)insert_committed<BackendInfoTable>(info({{"deploymentType", str("staging")}}));
  database::Transaction tx = begin();
  EXPECT_EQ(run_error(BackendInfoModel(tx).get()).root().display(), "Matching variant not found");
}

}  // namespace backend_info_test
}  // namespace
}  // namespace quorva::model::testing

// Usage-limit configurations: the vocabulary's text, JSON and API-description forms, the stored
// form of a row, and the model's checks and writes.
#include <gtest/gtest.h>

// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <limits>

#include "errors/error_chain.h"
#include "model/backend_info/backend_info.h"
#include "model/tests/state_test_util.h"
#include "model/usage_limits/usage_limits.h"

namespace quorva::model::testing {
namespace {
namespace usage_limits_test {

using namespace usage_limits;  // NOLINT(google-build-using-namespace): the vocabulary under test
using V = value::QuorvaValue;

constexpr uint64_t kMaxLimit = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());

UsageLimitConfig config(UsageLimitMetric metric, UsageLimitWindow window, UsageLimitType type,
                        uint64_t limit, bool enabled = true) {
  return UsageLimitConfig{metric, window, type, limit, enabled};
}
const UsageLimitConfig kCallsDayDisable =
    config(UsageLimitMetric::FunctionCalls, UsageLimitWindow::Day, UsageLimitType::Disable, 100);

value::QuorvaObject stored(std::string metric, std::string window, std::string type, V limit) {
  return obj({{"metric", str(std::move(metric))},
              {"window", str(std::move(window))},
              {"limitType", str(std::move(type))},
              {"limit", std::move(limit)}});
}

json::Value parse_json(std::string_view text) { return json::parse(text); }

TEST(UsageLimitVocabularyTest, TextForms) {
  std::vector<std::pair<std::string, std::string>> metrics;
  for (UsageLimitMetric m : kAllUsageLimitMetrics) {
    metrics.emplace_back(std::string(to_string(m)), std::string(to_string(unit(m))));
    EXPECT_EQ(usage_limit_metric_from_str(to_string(m)), m);
  }
  EXPECT_EQ(metrics, (std::vector<std::pair<std::string, std::string>>{
                         {"functionCalls", "calls"},
                         {"databaseIoGb", "GB"},
                         {"dataEgressGb", "GB"},
                         {"searchQueryGb", "Query-GB"},
                         {"queryMutationComputeGbHours", "GB-hours"},
                         {"actionComputeQuorvaGbHours", "GB-hours"},
                         {"actionComputeNodeJsGbHours", "GB-hours"},
                         {"actionComputeCpuGbHours", "GB-hours"},
                     }));
  EXPECT_EQ(usage_limit_window_from_str("month"), UsageLimitWindow::Month);
  EXPECT_EQ(usage_limit_type_from_str("warning"), UsageLimitType::Warning);
  for (const char* bad : {"FunctionCalls", "day ", ""}) {
    EXPECT_THROW((void)usage_limit_metric_from_str(bad), errors::Error);
  }
  try {
    (void)usage_limit_window_from_str("Day");
    ADD_FAILURE() << "accepted Day";
  } catch (const errors::Error& e) {
    EXPECT_EQ(e.display(), "Matching variant not found");
  }
}

TEST(UsageLimitVocabularyTest, Json) {
  EXPECT_EQ(json::to_string(to_json(UsageLimitMetric::SearchQueryGb)), R"("searchQueryGb")");
  EXPECT_EQ(json::to_string(to_json(MetricUnit::QueryGb)), R"("Query-GB")");
  EXPECT_EQ(usage_limit_window_from_json(parse_json(R"("month")")), UsageLimitWindow::Month);
  EXPECT_EQ(usage_limit_type_from_json(parse_json(R"({"disable": null})")),
            UsageLimitType::Disable);
  struct Case {
    const char* text;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{
           {R"("weekly")", "unknown variant `weekly`, expected `day` or `month`"},
           {R"({"Day": null})", "unknown variant `Day`, expected `day` or `month`"},
           {R"({"day": 1})", "invalid type: integer `1`, expected unit variant"},
           {R"(3)", "invalid type: integer `3`, expected enum UsageLimitWindow"},
           {R"({})", "invalid type: map, expected enum UsageLimitWindow"},
       }) {
    SCOPED_TRACE(c.text);
    try {
      (void)usage_limit_window_from_json(parse_json(c.text));
      ADD_FAILURE() << "accepted";
    } catch (const errors::Error& e) {
      EXPECT_EQ(e.display(), c.error);
    }
  }
}

TEST(UsageLimitVocabularyTest, ApiSchemas) {
  EXPECT_EQ(
      json::to_string(usage_limit_window_schema()),
      R"({"type":"string","description":"The calendar-aligned window a limit is measured over.","enum":["day","month"]})");
  EXPECT_EQ(
      json::to_string(metric_unit_schema()),
      R"({"type":"string","description":"The user-facing unit a metric's limits and usage are expressed in.","enum":["calls","GB","Query-GB","GB-hours"]})");
  EXPECT_EQ(json::to_string(usage_limit_type_schema()),
            R"({"type":"string","enum":["warning","disable"]})");
  EXPECT_EQ(usage_limit_metric_schema().as_object().find("enum")->as_array().size(), 8u);
}

TEST(UsageLimitRecordTest, StoredForm) {
  UsageLimitConfig max = config(UsageLimitMetric::ActionComputeCpuGbHours, UsageLimitWindow::Month,
                                UsageLimitType::Warning, kMaxLimit, false);
  value::QuorvaObject o = max.to_object();
  EXPECT_EQ(o, obj({{"metric", str("actionComputeCpuGbHours")},
                    {"window", str("month")},
                    {"limitType", str("warning")},
                    {"limit", i64(std::numeric_limits<int64_t>::max())},
                    {"enabled", V::boolean(false)}}));
  EXPECT_EQ(read_stored<UsageLimitConfig>(o).record, max);

  // 2^63 cannot be stored.
  UsageLimitConfig over = max;
  over.limit = kMaxLimit + 1;
  try {
    (void)over.to_object();
    ADD_FAILURE() << "2^63 written";
  } catch (const errors::Error& e) {
    EXPECT_EQ(e.display().rfind("Integer isn't in range for QuorvaValue::Int64: ", 0), 0u)
        << e.display();
  }

  // A zero limit is refused both ways.
  UsageLimitConfig zero = max;
  zero.limit = 0;
  for (auto* f : {+[](const UsageLimitConfig& c) { c.validate(); },
                  +[](const UsageLimitConfig& c) { (void)c.to_object(); }}) {
    try {
      f(zero);
      ADD_FAILURE() << "zero accepted";
    } catch (const errors::Error& e) {
      EXPECT_EQ(tag_of(e), "InvalidUsageLimit");
      EXPECT_EQ(e.display(), "Usage limits must have a positive limit.");
    }
  }

  struct Case {
    const char* name;
    value::QuorvaObject body;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"zero", stored("functionCalls", "day", "disable", i64(0)),
       "Usage limits must have a positive limit."},
      {"negative", stored("functionCalls", "day", "disable", i64(-1)),
       "QuorvaValueType::Int64 was out of range: i64 -1 to u64 failed: negative overflow."},
      {"float", stored("functionCalls", "day", "disable", V::float64(5.0)),
       "Invalid type: received Float64, expected Int64"},
      {"metric in other case", stored("FunctionCalls", "day", "disable", i64(1)),
       "Matching variant not found"},
      {"metric checked before a zero limit", stored("x", "day", "disable", i64(0)),
       "Matching variant not found"},
      {"missing limit",
       obj({{"metric", str("functionCalls")},
            {"window", str("day")},
            {"limitType", str("disable")}}),
       "missing field `limit`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_stored<UsageLimitConfig>(c.body).error, c.error);
  }

  // Without "enabled" a row is enabled; an unknown key is ignored.
  value::FieldMap fields = stored("dataEgressGb", "day", "warning", i64(7)).into_map();
  fields.emplace(value::FieldName::from_str("note"), str("x"));
  auto out = read_stored<UsageLimitConfig>(value::QuorvaObject::try_from(std::move(fields)));
  EXPECT_EQ(out.record, config(UsageLimitMetric::DataEgressGb, UsageLimitWindow::Day,
                               UsageLimitType::Warning, 7, true));
}

TEST(UsageLimitRecordTest, RemoveObject) {
  value::FieldMap fields;
  fields.emplace(value::FieldName::from_str("limit"), V(kCallsDayDisable.to_object()));
  fields.emplace(value::FieldName::from_str("bad"), i64(3));
  EXPECT_EQ(remove_object(fields, "limit"), kCallsDayDisable);
  EXPECT_FALSE(fields.contains("limit"));
  try {
    (void)remove_object(fields, "limit");
    ADD_FAILURE();
  } catch (const errors::Error& e) {
    EXPECT_EQ(e.display(), "expected object for limit, got none");
  }
  try {
    (void)remove_object(fields, "bad");
    ADD_FAILURE();
  } catch (const errors::Error& e) {
    EXPECT_EQ(e.display(), "expected object for bad, got 3");
  }
}

TEST(UsageLimitsTableTest, Definition) {
  const auto& table = database::erased_system_table<UsageLimitsTable>();
  EXPECT_EQ(table->table_name().to_string(), "_usage_limits");
  auto indexes = table->indexes();
  ASSERT_EQ(indexes.size(), 1u);
  EXPECT_EQ(indexes[0].name.to_string(), "_usage_limits.by_selector");
  EXPECT_EQ(indexes[0].fields.to_text(), "[metric, window, limitType, _creationTime]");
  EXPECT_FALSE(table->virtual_table().has_value());
  try {
    table->validate_document(doc_of(stored("functionCalls", "day", "disable", i64(0))));
    ADD_FAILURE();
  } catch (const errors::Error& e) {
    EXPECT_EQ(e.display(), "Failed to parse document id: " + doc_of(obj({})).id().display());
    EXPECT_EQ(tag_of(e), "InvalidUsageLimit");
  }
}

class UsageLimitsModelTest : public StateDb {
 protected:
  void SetUp() override {
    StateDb::SetUp();
    create_table<UsageLimitsTable>();
    create_table<backend_info::BackendInfoTable>();
  }
  void set_deployment_type(const char* type) {
    (void)insert_committed<backend_info::BackendInfoTable>(obj({{"org", i64(1)},
                                                                {"project", i64(2)},
                                                                {"instance", i64(3)},
                                                                {"deploymentType", str(type)}}));
  }
  std::optional<std::string> create_tag(database::Transaction& tx, UsageLimitConfig c) {
    try {
      (void)run(UsageLimitsModel(tx).create(c));
      return std::nullopt;
    } catch (const errors::Error& e) {
      return tag_of(e).value_or(e.chain());
    }
  }
};

TEST_F(UsageLimitsModelTest, CreateGetReplace) {
  database::Transaction tx = begin();
  value::ResolvedDocumentId a = run(UsageLimitsModel(tx).create(kCallsDayDisable));
  auto doc = run(UsageLimitsModel(tx).get(a));
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ((*doc)->value(), kCallsDayDisable);
  commit(std::move(tx));

  tx = begin();
  // Limits that differ only in window or only in type coexist.
  UsageLimitConfig month = kCallsDayDisable;
  month.window = UsageLimitWindow::Month;
  UsageLimitConfig warning = kCallsDayDisable;
  warning.limit_type = UsageLimitType::Warning;
  value::ResolvedDocumentId b = run(UsageLimitsModel(tx).create(month));
  EXPECT_EQ(create_tag(tx, warning), std::nullopt);

  // The same selector again, even disabled, is a duplicate.
  UsageLimitConfig disabled = kCallsDayDisable;
  disabled.enabled = false;
  disabled.limit = 5;
  EXPECT_EQ(create_tag(tx, disabled), "DuplicateUsageLimit");
  // Replacing a row with another row's selector is too; with its own selector it is not.
  errors::Error e = run_error(UsageLimitsModel(tx).replace(b, disabled));
  EXPECT_EQ(tag_of(e), "DuplicateUsageLimit");
  run(UsageLimitsModel(tx).replace(a, disabled));
  EXPECT_EQ((*run(UsageLimitsModel(tx).get(a)))->value(), disabled);
  commit(std::move(tx));

  // Read back from memory after commit.
  load_in_memory<UsageLimitsTable>();
  tx = begin();
  EXPECT_EQ((*run(UsageLimitsModel(tx).get(a)))->value(), disabled);
  EXPECT_EQ(create_tag(tx, disabled), "DuplicateUsageLimit");

  // A deleted row: get gives none, replace gives UsageLimitNotFound and writes nothing.
  (void)run(database::bootstrap_model::SystemMetadataModel(tx, kGlobal).delete_document(b));
  commit(std::move(tx));
  tx = begin();
  EXPECT_FALSE(run(UsageLimitsModel(tx).get(b)).has_value());
  e = run_error(UsageLimitsModel(tx).replace(b, month));
  EXPECT_EQ(tag_of(e), "UsageLimitNotFound");
  EXPECT_EQ(e.display(), "The usage limit couldn't be found.");
  EXPECT_TRUE(e.find<errors::ErrorMetadata>()->code.is(errors::ErrorCode::Kind::NotFound));
  EXPECT_TRUE(tx.writes().is_empty());
}

TEST_F(UsageLimitsModelTest, ZeroLimitIsRefusedBeforeAnythingElse) {
  database::Transaction tx = begin();
  value::ResolvedDocumentId a = run(UsageLimitsModel(tx).create(kCallsDayDisable));
  commit(std::move(tx));
  UsageLimitConfig zero = kCallsDayDisable;
  zero.limit = 0;
  tx = begin();
  // Create refuses it although the selector also exists (the limit is checked first).
  EXPECT_EQ(create_tag(tx, zero), "InvalidUsageLimit");
  // Replace checks that the row exists first.
  std::array<uint8_t, 16> b{};
  value::ResolvedDocumentId missing{
      a.tablet_id, value::DeveloperDocumentId(a.developer_id.table(), value::InternalId(b))};
  EXPECT_EQ(tag_of(run_error(UsageLimitsModel(tx).replace(missing, zero))), "UsageLimitNotFound");
  EXPECT_EQ(tag_of(run_error(UsageLimitsModel(tx).replace(a, zero))), "InvalidUsageLimit");
  EXPECT_TRUE(tx.writes().is_empty());
}

TEST_F(UsageLimitsModelTest, WarningLimitsAndTheDeploymentType) {
  UsageLimitConfig warning = kCallsDayDisable;
  warning.limit_type = UsageLimitType::Warning;
  {
    // No deployment information: accepted.
    database::Transaction tx = begin();
    EXPECT_EQ(create_tag(tx, warning), std::nullopt);
  }
  set_deployment_type("dev");
  {
    database::Transaction tx = begin();
    errors::Error e = run_error(UsageLimitsModel(tx).create(warning));
    EXPECT_EQ(tag_of(e), "UsageLimitWarningNotSupported");
    EXPECT_EQ(e.display(),
              "Warning usage limits aren't supported on development deployments, which don't "
              "receive usage limit email notifications.");
    EXPECT_TRUE(tx.writes().is_empty());
    // Disable limits never look at the deployment information.
    EXPECT_EQ(create_tag(tx, kCallsDayDisable), std::nullopt);
  }
}

TEST_F(UsageLimitsModelTest, WarningLimitsOnOtherDeploymentTypes) {
  UsageLimitConfig warning = kCallsDayDisable;
  warning.limit_type = UsageLimitType::Warning;
  set_deployment_type("preview");
  database::Transaction tx = begin();
  EXPECT_EQ(create_tag(tx, warning), std::nullopt);
}

TEST_F(UsageLimitsModelTest, DisableLimitIgnoresBrokenDeploymentInformation) {
  set_deployment_type("staging");
  UsageLimitConfig warning = kCallsDayDisable;
  warning.limit_type = UsageLimitType::Warning;
  database::Transaction tx = begin();
  EXPECT_EQ(create_tag(tx, kCallsDayDisable), std::nullopt);
  // A warning limit reads it, and the broken row's error passes through.
  errors::Error e = run_error(UsageLimitsModel(tx).create(warning));
  EXPECT_EQ(e.root().display(), "Matching variant not found");
}

TEST_F(UsageLimitsModelTest, ConcurrentWritersOfOneSelectorConflict) {
  database::Transaction a = begin();
  database::Transaction b = begin();
  (void)run(UsageLimitsModel(a).create(kCallsDayDisable));
  UsageLimitConfig other_limit = kCallsDayDisable;
  other_limit.limit = 7;
  (void)run(UsageLimitsModel(b).create(other_limit));
  commit(std::move(a));
  errors::Error e = run_error(db_->commit_with_write_source(std::move(b), "state_test"));
  EXPECT_TRUE(errors::is_occ(e)) << e.chain();
}

TEST_F(UsageLimitsModelTest, BrokenRows) {
  // A row of another table, read by id.
  database::Transaction tx = begin();
  value::ResolvedDocumentId info =
      insert_raw<backend_info::BackendInfoTable>(tx, obj({{"org", i64(1)},
                                                          {"project", i64(2)},
                                                          {"instance", i64(3)},
                                                          {"deploymentType", str("prod")}}));
  errors::Error e = run_error(UsageLimitsModel(tx).get(info));
  EXPECT_EQ(e.chain(),
            "Failed to parse document id: " + info.display() + ": missing field `metric`");

  // A stored zero limit under the selector being written.
  value::ResolvedDocumentId zero =
      insert_raw<UsageLimitsTable>(tx, stored("functionCalls", "day", "disable", i64(0)));
  commit(std::move(tx));
  for (bool in_memory : {false, true}) {
    SCOPED_TRACE(in_memory);
    if (in_memory) load_in_memory<UsageLimitsTable>();
    tx = begin();
    e = run_error(UsageLimitsModel(tx).create(kCallsDayDisable));
    EXPECT_EQ(e.display(), "Failed to parse document id: " + zero.display());
    EXPECT_EQ(tag_of(e), "InvalidUsageLimit");
  }
  // Two rows of one selector (written by another path).
  (void)insert_raw<UsageLimitsTable>(tx, stored("functionCalls", "day", "disable", i64(3)));
  (void)insert_raw<UsageLimitsTable>(tx, stored("functionCalls", "day", "disable", i64(4)));
  e = run_error(UsageLimitsModel(tx).validate_write(kCallsDayDisable, std::nullopt));
  EXPECT_EQ(e.display(), "expected at most 1 document from index _usage_limits.by_selector, got 2");
}

}  // namespace usage_limits_test
}  // namespace
}  // namespace quorva::model::testing

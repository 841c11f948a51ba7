// The sample app's functions, bundled with the server library, run end to end: the bundle pushed
// into a whole database with its package in a local directory store, run by a real isolate pool
// from the request to the outcome, on SQLite and Postgres.
#include <gtest/gtest.h>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "database/bootstrap_model/index.h"
#include "errors/error_chain.h"
#include "isolate/client.h"
#include "isolate/environment/udf/tests/udf_test_fixture.h"
#include "isolate/environment/udf/udf_environment.h"
#include "isolate/isolate_worker.h"
#include "isolate/testing/script_environment.h"
#include "isolate/v8_init.h"
#include "keybroker/broker.h"
#include "model/components/handles/function_handles.h"
#include "model/config/module_loader.h"
#include "model/config/udf_config.h"
#include "model/modules/module_model.h"
#include "model/source_packages/archive.h"
#include "model/source_packages/source_packages.h"
#include "model/tests/store_test_util.h"
#include "storage/local.h"
#include "value/value_json.h"

namespace quorva::isolate {
namespace {

using common::components::ComponentId;
using common::functions::UdfType;
using model::config::ModuleConfig;

[[maybe_unused]] const bool kUtc = testing::kUtcBeforeThreads;

std::string bundle(const std::string& name) {
  std::ifstream in(std::string(QUORVA_SAMPLE_APP_BUNDLE) + "/" + name);
  std::stringstream s;
  s << in.rdbuf();
  EXPECT_FALSE(s.str().empty()) << name;
  return s.str();
}

struct Ran {
  std::optional<value::QuorvaValue> value;
  std::optional<errors::JsError> error;
};

class SampleAppRunTest : public testing::UdfRunFixture {
 protected:
  size_t workers() const override { return 2; }

  void SetUp() override {
    UdfRunFixture::SetUp();
    push({"notes.js"});
    // The schema's index that `list` reads (the table is created with it, empty).
    database::Transaction tx = begin();
    std::vector<value::FieldPath> fields{value::FieldPath::from_str("author")};
    common::bootstrap_model::DeveloperIndexMetadata index{
        common::types::IndexName::create(value::TableName::from_str("notes"), "by_author"),
        database::bootstrap_model::enabled_database_index_config(
            common::types::IndexedFields::try_from(std::move(fields)))};
    (void)run(database::bootstrap_model::IndexModel(tx).add_application_index(
        value::TableNamespace::global(), std::move(index)));
    commit(std::move(tx));
    // The server library version nested calls are checked against.
    database::Transaction config_tx = begin();
    model::config::UdfConfig udf_config{
        semver::Version::parse("1.0.0"), {}, runtime::UnixTimestamp::from_secs(1600000000)};
    (void)run(
        model::config::UdfConfigModel(config_tx, value::TableNamespace::global()).set(udf_config));
    commit(std::move(config_tx));
    // Table counts, as a started deployment has them.
    run(od_->db->finish_table_summary_bootstrap());
  }
  // The functions of notes.js as the analysis finds them (scheduling checks the target is one),
  // without their validators.
  static model::modules::AnalyzedModule notes_analysis() {
    const std::vector<std::pair<std::string_view, UdfType>> exports = {
        {"list", UdfType::Query},       {"get", UdfType::Query},
        {"add", UdfType::Mutation},     {"addPinnedLater", UdfType::Mutation},
        {"pin", UdfType::Mutation},     {"count", UdfType::Query},
        {"search", UdfType::Query},     {"unpinned", UdfType::Query},
        {"rewrite", UdfType::Mutation}, {"remove", UdfType::Mutation},
        {"whoami", UdfType::Query},     {"cancelScheduled", UdfType::Mutation},
        {"scheduled", UdfType::Query},  {"pinByHandle", UdfType::Mutation}};
    std::vector<model::modules::AnalyzedFunction> functions;
    for (const auto& [name, kind] : exports) {
      functions.push_back(model::modules::AnalyzedFunction::make(
          sync_types::FunctionName::from_str(name), std::nullopt, kind,
          name == "pin" ? model::modules::Visibility::Internal : model::modules::Visibility::Public,
          model::modules::ArgsValidator::unvalidated(),
          model::modules::ReturnsValidator::unvalidated()));
    }
    model::modules::AnalyzedModule out;
    out.functions =
        value::WithHeapSize<std::vector<model::modules::AnalyzedFunction>>(std::move(functions));
    return out;
  }

  // Pushes the bundled modules (with their source maps) into the root component.
  void push(const std::vector<std::string>& paths) {
    std::vector<ModuleConfig> modules;
    for (const std::string& path : paths) {
      modules.push_back(ModuleConfig{
          sync_types::ModulePath::from_str(path), model::modules::ModuleSource(bundle(path)),
          bundle(path + ".map"), common::functions::ModuleEnvironment::Isolate});
    }
    model::source_packages::ModulePackage package;
    for (const ModuleConfig& m : modules) package.emplace(m.path.canonicalize(), &m);
    auto up = run(model::source_packages::upload_package(*od_->rt, package, store_, std::nullopt));
    model::source_packages::SourcePackage row{up.storage_key, up.sha256, std::nullopt,
                                              up.package_size, std::nullopt};
    database::Transaction tx = begin();
    auto id = run(
        model::source_packages::SourcePackageModel(tx, value::TableNamespace::global()).put(row));
    model::modules::AnalyzeResults analysis;
    for (const ModuleConfig& m : modules) {
      analysis.emplace(m.path.canonicalize(), m.path.as_str() == "notes.js"
                                                  ? notes_analysis()
                                                  : model::modules::AnalyzedModule{});
    }
    run(model::components::FunctionHandlesModel(tx).apply_config_diff(ComponentId::root(),
                                                                      analysis));
    (void)run(model::modules::ModuleModel(tx).apply(ComponentId::root(), modules, id, analysis));
    commit(std::move(tx));
  }

  // Runs `path` with one argument object (JSON); a mutation's writes are committed.
  // Nested calls run in the caller's isolate.
  Ran call(std::string_view path, UdfType kind, std::string args = "{}") {
    UdfRunInputs inputs{begin()};
    inputs.arguments = "[" + args + "]";
    inputs.rng_seed.fill(5);
    inputs.unix_timestamp = runtime::UnixTimestamp::from_secs(1700000000);
    common::components::CanonicalizedComponentFunctionPath fn{
        common::components::ComponentPath::root(),
        sync_types::CanonicalizedUdfPath::from_str(path)};
    UdfRunOutcome out = run(submit(make_udf_request(fn, kind, std::move(inputs), {}), false));
    database::Transaction tx = out.transaction.take<database::Transaction>();
    udf::UdfOutcome outcome = out.outcome.take<udf::UdfOutcome>();
    Ran ran;
    if (auto* v = std::get_if<udf::PackedResult>(&outcome.result)) {
      ran.value = *v->unpack().as_resolved();
      if (kind == UdfType::Mutation) commit(std::move(tx));
    } else {
      ran.error = std::get<errors::JsError>(outcome.result);
    }
    return ran;
  }
  static std::string json(const Ran& r) {
    if (!r.value) return "error: " + r.error->message;
    return json::to_string(value::to_internal_json(*r.value));
  }
};

TEST_P(SampleAppRunTest, NotesAreAddedReadCountedFilteredAndPatched) {
  Ran added = call("notes.js:add", UdfType::Mutation, R"({"author":"ada","body":"hello"})");
  ASSERT_TRUE(added.value) << json(added);
  const json::Value id_json = value::to_internal_json(*added.value);
  ASSERT_TRUE(id_json.is_string()) << json(added);
  const std::string id = id_json.as_string();

  Ran got = call("notes.js:get", UdfType::Query, R"({"id":")" + id + R"("})");
  ASSERT_TRUE(got.value) << json(got);
  json::Value doc = value::to_internal_json(*got.value);
  EXPECT_EQ(doc.find("author")->as_string(), "ada");
  EXPECT_EQ(doc.find("_id")->as_string(), id);

  EXPECT_EQ(json(call("notes.js:count", UdfType::Query)), "1.0");
  EXPECT_EQ(json(call("notes.js:unpinned", UdfType::Query)).find("hello") != std::string::npos,
            true);
  ASSERT_TRUE(call("notes.js:pin", UdfType::Mutation, R"({"id":")" + id + R"("})").value);
  EXPECT_EQ(json(call("notes.js:unpinned", UdfType::Query)), "[]");
}

TEST_P(SampleAppRunTest, PagesAndCallsThroughAFunctionHandle) {
  std::vector<std::string> ids;
  for (const char* body : {"first", "second"}) {
    Ran added = call("notes.js:add", UdfType::Mutation,
                     std::string(R"({"author":"ada","body":")") + body + R"("})");
    ASSERT_TRUE(added.value) << json(added);
    ids.push_back(value::to_internal_json(*added.value).as_string());
  }
  // One a page, in index order; the cursor of the last page says it is done.
  const auto page = [&](const std::string& cursor) {
    Ran r = call("notes.js:list", UdfType::Query,
                 R"({"author":"ada","paginationOpts":{"numItems":1,"cursor":)" + cursor + "}}");
    EXPECT_TRUE(r.value) << json(r);
    return r.value ? value::to_internal_json(*r.value) : json::Value(json::Object{});
  };
  std::set<std::string> bodies;
  std::string cursor = "null";
  for (int i = 0; i < 2; ++i) {
    const json::Value p = page(cursor);
    ASSERT_NE(p.find("page"), nullptr);
    ASSERT_EQ(p.find("page")->as_array().size(), 1u);
    EXPECT_FALSE(p.find("isDone")->as_bool());
    bodies.insert(p.find("page")->as_array()[0].find("body")->as_string());
    cursor = json::to_string(*p.find("continueCursor"));
  }
  EXPECT_EQ(bodies, (std::set<std::string>{"first", "second"}));
  const json::Value end = page(cursor);
  ASSERT_NE(end.find("page"), nullptr);
  EXPECT_TRUE(end.find("page")->as_array().empty());
  EXPECT_TRUE(end.find("isDone")->as_bool());

  // A mutation runs another through its handle, then a query by reference.
  Ran pinned = call("notes.js:pinByHandle", UdfType::Mutation, R"({"id":")" + ids[0] + R"("})");
  ASSERT_TRUE(pinned.value) << json(pinned);
  const json::Value out = value::to_internal_json(*pinned.value);
  EXPECT_TRUE(out.find("note")->find("pinned")->as_bool()) << json(pinned);
  EXPECT_EQ(json::to_string(*out.find("count")), "2.0");
}

TEST_P(SampleAppRunTest, ScheduledFunctionsAreWrittenReadAndCanceled) {
  // `runAfter` with no delay: the job is due at once and first meant for the script's time.
  Ran added = call("notes.js:addPinnedLater", UdfType::Mutation,
                   R"({"author":"ada","body":"later","delayMs":0})");
  ASSERT_TRUE(added.value) << json(added);
  const std::string note = value::to_internal_json(*added.value).as_string();

  Ran listed = call("notes.js:scheduled", UdfType::Query);
  ASSERT_TRUE(listed.value) << json(listed);
  const json::Value scheduled = value::to_internal_json(*listed.value);
  ASSERT_EQ(scheduled.as_array().size(), 1u) << json(listed);
  const json::Value& job = scheduled.as_array()[0];
  EXPECT_EQ(job.find("name")->as_string(), "notes.js:pin");
  EXPECT_EQ(json::to_string(*job.find("args")), R"([{"id":")" + note + R"("}])");
  EXPECT_EQ(json::to_string(*job.find("state")), R"({"kind":"pending"})");
  EXPECT_EQ(job.find("scheduledTime")->as_number().as_double(), 1700000000000.0);
  EXPECT_EQ(job.find("completedTime"), nullptr);
  const std::string id = job.find("_id")->as_string();

  Ran canceled = call("notes.js:cancelScheduled", UdfType::Mutation, R"({"id":")" + id + R"("})");
  ASSERT_TRUE(canceled.value) << json(canceled);
  const json::Value doc = value::to_internal_json(*canceled.value);
  EXPECT_EQ(doc.find("_id")->as_string(), id);
  EXPECT_EQ(json::to_string(*doc.find("state")), R"({"kind":"canceled"})") << json(canceled);
  EXPECT_NE(doc.find("completedTime"), nullptr);

  // A note's id is no scheduled function's.
  Ran wrong = call("notes.js:cancelScheduled", UdfType::Mutation, R"({"id":")" + note + R"("})");
  ASSERT_TRUE(wrong.error) << json(wrong);
  EXPECT_NE(wrong.error->message.find("_scheduled_functions"), std::string::npos)
      << wrong.error->message;
}

TEST_P(SampleAppRunTest, IdentityAndFunctionMetadata) {
  // The tests' transactions run as the system, which has no user identity.
  EXPECT_EQ(json(call("notes.js:whoami", UdfType::Query)),
            R"({"fn":{"componentPath":"","name":"notes:whoami"},"identity":null})");
}

TEST_P(SampleAppRunTest, ErrorsReachTheOutcome) {
  // A syscall's refusal is thrown in the function as a plain Error with the server's message.
  Ran bad = call("notes.js:get", UdfType::Query, R"({"id":"nope"})");
  ASSERT_TRUE(bad.error.has_value()) << json(bad);
  EXPECT_NE(bad.error->message.find("db.get"), std::string::npos) << bad.error->message;
  EXPECT_FALSE(bad.error->custom_data.has_value());
  // A thrown QuorvaError carries its data.
  Ran empty = call("notes.js:add", UdfType::Mutation, R"({"author":"ada","body":""})");
  ASSERT_TRUE(empty.error.has_value()) << json(empty);
  ASSERT_TRUE(empty.error->custom_data.has_value()) << empty.error->message;
  EXPECT_EQ(json::to_string(value::to_internal_json(*empty.error->custom_data)),
            R"({"code":"empty"})");
  // Its traceback starts at the handler's throw in the authored module: the library's frames
  // are left out.
  const std::string shown = empty.error->display();
  EXPECT_NE(shown.find("at handler ("), std::string::npos) << shown;
  EXPECT_NE(shown.find("tests/sample_app/quorva/notes.js:40:"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("quorva/src/"), std::string::npos) << shown;
}

INSTANTIATE_TEST_SUITE_P(Drivers, SampleAppRunTest,
                         ::testing::Values(model::testing::Driver::Sqlite,
                                           model::testing::Driver::Postgres),
                         model::testing::driver_test_name);

}  // namespace
}  // namespace quorva::isolate

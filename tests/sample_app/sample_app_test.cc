// The sample app, bundled from tests/sample_app/quorva with the workspace's server library, through
// the server's deploy-time evaluations: module analysis (functions, routes, crons), the schema and
// the app and component definitions.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "base/json/json.h"
#include "common/bootstrap_model/components/definition/json_form.h"
#include "common/errors/frame_data.h"
#include "common/query_json/query_json.h"
#include "database/patch.h"
#include "errors/error_chain.h"
#include "isolate/concurrency_limiter.h"
#include "isolate/environment/analyze.h"
#include "isolate/environment/deploy_evaluations.h"
#include "isolate/environment/helpers/syscall_args.h"
#include "isolate/environment/helpers/syscall_decode.h"
#include "isolate/isolate.h"
#include "isolate/metrics.h"
#include "isolate/tests/pool_util.h"
#include "isolate/v8_init.h"
#include "model/config/udf_config.h"
#include "model/modules/analyzed_module.h"
#include "value/pending_value.h"

namespace quorva::isolate {
namespace {

using common::components::ComponentDefinitionPath;
using model::modules::AnalyzedModule;

std::string bundle(const std::string& name) {
  std::ifstream in(std::string(QUORVA_SAMPLE_APP_BUNDLE) + "/" + name);
  std::stringstream s;
  s << in.rdbuf();
  EXPECT_FALSE(s.str().empty()) << name;
  return s.str();
}

class SampleAppTest : public ::testing::Test {
 protected:
  SampleAppTest()
      : v8_ready_((initialize_v8(), true)),
        isolate_(Isolate::create(rt_, std::nullopt, SharedIsolateHeapStats::make())),
        limiter_(ConcurrencyLimiter::unlimited(rt_)) {}

  RunContext ctx() { return RunContext{rt_, *isolate_, cache_, clean_, make_client_id("app")}; }
  ConcurrencyPermit permit() { return *limiter_.try_acquire(make_client_id("app"), false); }

  // The analysis of one bundled module (with its source map), or the test fails.
  AnalyzedModule analyze(const std::string& path) {
    auto pushed = std::make_shared<AnalyzeModules>();
    (*pushed)[sync_types::CanonicalizedModulePath::from_str(path)] =
        AnalyzeModule{bundle(path), bundle(path + ".map")};
    model::config::UdfConfig config;
    config.import_phase_rng_seed.fill(1);
    config.import_phase_unix_timestamp = runtime::UnixTimestamp::from_secs(1700000000);
    AnalyzeInputs inputs{std::make_shared<const Payload>(Payload::of(std::move(config))),
                         sync_types::CanonicalizedModulePath::from_str(path),
                         pushed,
                         {}};
    AnalyzeOutcome outcome = analyze_now(ctx(), std::move(inputs), permit());
    if (auto* error = std::get_if<errors::JsError>(&outcome)) {
      ADD_FAILURE() << path << ": " << error->message;
      return {};
    }
    return std::get<Payload>(std::move(outcome)).take<AnalyzedModule>();
  }

  std::shared_ptr<runtime::ProdRuntime> rt_ = testing::prod_runtime();
  bool v8_ready_;
  std::unique_ptr<Isolate> isolate_;
  ContextCache cache_;
  bool clean_ = false;
  ConcurrencyLimiter limiter_;
};

// "name Kind visibility path:line" of each function, in analysis order.
std::vector<std::string> describe(const AnalyzedModule& module) {
  std::vector<std::string> out;
  for (const auto& f : module.functions.get()) {
    std::string line =
        f.name().as_str() + " " + std::string(common::functions::to_string(f.udf_type()));
    if (f.visibility())
      line += *f.visibility() == model::modules::Visibility::Public ? " public" : " internal";
    line += f.pos() ? " " + f.pos()->path.as_str() + ":" + std::to_string(f.pos()->start_lineno)
                    : " nopos";
    out.push_back(line);
  }
  return out;
}

// "args returns" validator texts of the function named `name`.
std::string validators(const AnalyzedModule& module, const std::string& name) {
  for (const auto& f : module.functions.get()) {
    if (f.name().as_str() == name) {
      return model::modules::json_serialize(f.args()) + " " +
             model::modules::json_serialize(f.returns());
    }
  }
  return "no function " + name;
}

TEST_F(SampleAppTest, FunctionsAreAnalysedWithValidatorsAndPositions) {
  AnalyzedModule notes = analyze("notes.js");
  // Positions are the handlers' lines in the authored modules (counted from 0).
  EXPECT_EQ(describe(notes), (std::vector<std::string>{
                                 "list Query public notes.js:13",
                                 "get Query public notes.js:32",
                                 "add Mutation public notes.js:38",
                                 "addPinnedLater Mutation public notes.js:46",
                                 "pin Mutation internal notes.js:55",
                                 "count Query public notes.js:60",
                                 "search Query public notes.js:64",
                                 "unpinned Query public notes.js:75",
                                 "rewrite Mutation public notes.js:84",
                                 "remove Mutation public notes.js:94",
                                 "whoami Query public notes.js:105",
                                 "cancelScheduled Mutation public notes.js:112",
                                 "scheduled Query public notes.js:118",
                                 "pinByHandle Mutation public notes.js:124",
                             }));
  const std::string note =
      R"("_creationTime":{"fieldType":{"type":"number"},"optional":false},)"
      R"("_id":{"fieldType":{"type":"id","tableName":"notes"},"optional":false},)"
      R"("author":{"fieldType":{"type":"string"},"optional":false},)"
      R"("body":{"fieldType":{"type":"string"},"optional":false})";
  const std::string pagination =
      R"({"type":"object","value":{"cursor":{"fieldType":{"type":"union","value":[{"type":"string"},{"type":"null"}]},"optional":false},)"
      R"("endCursor":{"fieldType":{"type":"union","value":[{"type":"string"},{"type":"null"}]},"optional":true},)"
      R"("id":{"fieldType":{"type":"number"},"optional":true},)"
      R"("maximumBytesRead":{"fieldType":{"type":"number"},"optional":true},)"
      R"("maximumRowsRead":{"fieldType":{"type":"number"},"optional":true},)"
      R"("numItems":{"fieldType":{"type":"number"},"optional":false}}})";
  EXPECT_EQ(
      validators(notes, "list"),
      R"({"type":"object","value":{"author":{"fieldType":{"type":"string"},"optional":false},"paginationOpts":{"fieldType":)" +
          pagination + R"(,"optional":false}}} null)");
  EXPECT_EQ(
      validators(notes, "get"),
      R"({"type":"object","value":{"id":{"fieldType":{"type":"id","tableName":"notes"},"optional":false}}} {"type":"union","value":[{"type":"null"},{"type":"object","value":{)" +
          note + "}}]}");
  EXPECT_EQ(
      validators(notes, "add"),
      R"({"type":"object","value":{"author":{"fieldType":{"type":"string"},"optional":false},"body":{"fieldType":{"type":"string"},"optional":false}}} {"type":"id","tableName":"notes"})");
  EXPECT_EQ(
      validators(notes, "remove"),
      R"({"type":"object","value":{"attachment":{"fieldType":{"type":"id","tableName":"_storage"},"optional":true},"id":{"fieldType":{"type":"id","tableName":"notes"},"optional":false}}} null)");
  EXPECT_EQ(validators(notes, "count"), R"({"type":"any"} null)");

  // A component's functions, written as plain handlers.
  EXPECT_EQ(describe(analyze("components/counter/lib.js")),
            (std::vector<std::string>{
                "value Query public components/counter/lib.js:2",
                "increment Mutation public components/counter/lib.js:7",
            }));
}

// Every source of the library inside a bundle is one whose stack frames the server leaves out of
// a developer's traceback; the app's own sources are not.
TEST(SampleAppBundle, LibraryFramesAreTheServersInternalFrames) {
  json::Value map = json::parse(bundle("notes.js.map"));
  size_t library = 0;
  for (const json::Value& source : map.find("sources")->as_array()) {
    errors::FrameData frame;
    frame.file_name = source.as_string();
    const bool app = source.as_string().find("tests/sample_app/") != std::string::npos;
    EXPECT_EQ(frame.is_omittable_internal_frame(), !app) << source.as_string();
    library += app ? 0 : 1;
  }
  EXPECT_GT(library, 5u);
}

TEST(SampleAppBundle, DirectCallWarningCarriesTheLinkTheServerCounts) {
  EXPECT_NE(bundle("notes.js").find(std::string(kDirectFunctionCallLink)), std::string::npos);
}

// Reads `args` with the server's argument record of the syscall `name`; false for a name without
// one here.
bool read_args(const std::string& name, const json::Value& args) {
  namespace sa = syscall_args;
  using Reader = void (*)(const json::Value&);
  static const std::map<std::string, Reader> readers = {
      {"1.0/queryPage", [](const json::Value& v) { sa::read_query_page_args(v); }},
      {"1.0/get", [](const json::Value& v) { sa::read_get_args(v); }},
      {"1.0/queryStreamNext", [](const json::Value& v) { sa::read_query_stream_next_args(v); }},
      {"1.0/queryCleanup", [](const json::Value& v) { sa::read_query_cleanup_args(v); }},
      {"1.0/shallowMerge", [](const json::Value& v) { sa::read_update_args(v); }},
      {"1.0/replace", [](const json::Value& v) { sa::read_replace_args(v); }},
      {"1.0/insert", [](const json::Value& v) { sa::read_insert_args(v); }},
      {"1.0/remove", [](const json::Value& v) { sa::read_remove_args(v); }},
      {"1.0/cancel_job", [](const json::Value& v) { sa::read_cancel_job_args(v); }},
      {"1.0/storageDelete", [](const json::Value& v) { sa::read_storage_delete_args(v); }},
      {"1.0/storageGetMetadata",
       [](const json::Value& v) { sa::read_storage_get_metadata_args(v); }},
      {"1.0/storageGetUrl", [](const json::Value& v) { sa::read_get_url_args(v); }},
      {"1.0/createFunctionHandle",
       [](const json::Value& v) { sa::read_create_function_handle_args(v); }},
      {"1.0/schedule", [](const json::Value& v) { sa::read_schedule_args(v); }},
      {"1.0/runUdf", [](const json::Value& v) { sa::read_run_udf_args(v); }},
      {"1.0/count", [](const json::Value& v) { sa::read_count_args(v); }},
      {"1.0/db/normalizeId", [](const json::Value& v) { sa::read_normalize_id_args(v); }},
      {"1.0/queryStream", [](const json::Value& v) { sa::read_query_stream_args(v); }},
      {"1.0/componentArgument", [](const json::Value& v) { sa::read_component_argument_args(v); }},
  };
  auto it = readers.find(name);
  if (it == readers.end()) return false;
  it->second(args);
  return true;
}

// The syscalls the sample app's functions sent under Node (record_syscalls.mjs): read with the
// server's argument records, and their queries, documents, patches and arguments with the
// server's own readers.
TEST(SampleAppBundle, SyscallArgumentsReadOnTheServer) {
  std::set<std::string> names;
  std::istringstream lines(bundle("syscalls.jsonl"));
  for (std::string line; std::getline(lines, line);) {
    SCOPED_TRACE(line);
    json::Value call = json::parse(line);
    const std::string name = call.find("name")->as_string();
    const json::Value& args = *call.find("args");
    names.insert(name);
    try {
      const bool has_record = read_args(name, args);
      EXPECT_TRUE(has_record || name == "1.0/getUserIdentity" || name == "1.0/getFunctionMetadata")
          << name;
      if (const json::Value* version = args.find("version")) parse_version(version->as_string());
      if (name == "1.0/queryStream" || name == "1.0/queryPage") {
        common::query_json::query_from_json(*args.find("query"));
      } else if (name == "1.0/insert" || name == "1.0/replace") {
        value::PendingValue::from_uncommitted_json(*args.find("value"));
      } else if (name == "1.0/shallowMerge") {
        database::PatchValue::from_uncommitted_json(*args.find("value"));
      } else if (name == "1.0/schedule" || name == "1.0/runUdf") {
        value::PendingValue::from_uncommitted_json(*args.find("args"));
      }
    } catch (const errors::Error& e) {
      ADD_FAILURE() << name << ": " << e.chain();
    }
  }
  EXPECT_EQ(names,
            (std::set<std::string>{
                "1.0/cancel_job", "1.0/componentArgument", "1.0/count", "1.0/createFunctionHandle",
                "1.0/get", "1.0/getFunctionMetadata", "1.0/getUserIdentity", "1.0/insert",
                "1.0/queryCleanup", "1.0/queryPage", "1.0/queryStream", "1.0/queryStreamNext",
                "1.0/remove", "1.0/replace", "1.0/runUdf", "1.0/schedule", "1.0/shallowMerge",
                "1.0/storageDelete", "1.0/storageGetMetadata"}));
}

TEST_F(SampleAppTest, RouterAndCrons) {
  AnalyzedModule http = analyze("http.js");
  ASSERT_TRUE(http.http_routes.has_value());
  std::vector<std::string> routes;
  for (const auto& r : http.http_routes->routes()) {
    routes.push_back(std::string(common::functions::to_string(r.route.method())) + " " +
                     r.route.path() + (r.pos ? " " + std::to_string(r.pos->start_lineno) : ""));
  }
  EXPECT_EQ(routes, (std::vector<std::string>{"GET /notes 7", "POST /files/* 13"}));

  AnalyzedModule crons = analyze("crons.js");
  ASSERT_TRUE(crons.cron_specs.has_value());
  std::vector<std::string> specs;
  for (const auto& [name, spec] : crons.cron_specs->get()) {
    specs.push_back(name.as_str() + " " + spec.udf_path.to_string() + " " +
                    std::string(spec.udf_args.get()));
  }
  EXPECT_EQ(specs, (std::vector<std::string>{
                       R"(digest notes.js:count [{"scope":"all"}])",
                       R"(recount notes.js:count [{}])",
                       R"(weekdays notes.js:count [{}])",
                   }));
}

TEST_F(SampleAppTest, SchemaIsReadByTheSchemaReader) {
  EvaluateSchemaInputs inputs;
  inputs.bundle = bundle("schema.js");
  inputs.rng_seed.fill(1);
  inputs.unix_timestamp = runtime::UnixTimestamp::from_secs(1700000000);
  common::schemas::DatabaseSchema schema = evaluate_schema_now(ctx(), std::move(inputs), permit());
  EXPECT_TRUE(schema.schema_validation);
  EXPECT_EQ(
      schema.json_serialize(),
      R"({"tables":[{"tableName":"notes","indexes":[{"indexDescriptor":"by_author","fields":["author"]}],"stagedDbIndexes":[{"indexDescriptor":"by_pinned","fields":["pinned","author"]}],)"
      R"("searchIndexes":[{"indexDescriptor":"search_body","searchField":"body","filterFields":["author"]}],"stagedSearchIndexes":[],)"
      R"("vectorIndexes":[{"indexDescriptor":"by_embedding","vectorField":"embedding","dimensions":3,"dimension":null,"filterFields":["author"]}],"stagedVectorIndexes":[],)"
      R"("documentType":{"type":"object","value":{"author":{"fieldType":{"type":"string"},"optional":false},"body":{"fieldType":{"type":"string"},"optional":false},)"
      R"("embedding":{"fieldType":{"type":"array","value":{"type":"number"}},"optional":true},"pinned":{"fieldType":{"type":"boolean"},"optional":true}}}},)"
      R"({"tableName":"tags","indexes":[],"stagedDbIndexes":[],"searchIndexes":[],"stagedSearchIndexes":[],"vectorIndexes":[],"stagedVectorIndexes":[],)"
      R"("documentType":{"type":"union","value":[{"type":"object","value":{"kind":{"fieldType":{"type":"literal","value":"label"},"optional":false},"name":{"fieldType":{"type":"string"},"optional":false}}},)"
      R"({"type":"object","value":{"kind":{"fieldType":{"type":"literal","value":"color"},"optional":false},"rgb":{"fieldType":{"type":"bigint"},"optional":false}}}]}}],"schemaValidation":true})");
}

TEST_F(SampleAppTest, AppAndComponentDefinitions) {
  EvaluateAppDefinitionsInputs inputs;
  inputs.app_definition = DefinitionModule{bundle("quorva.config.js"), std::nullopt};
  const ComponentDefinitionPath counter = ComponentDefinitionPath::from_str("components/counter");
  inputs.component_definitions.emplace(
      counter, DefinitionModule{bundle("components/counter/quorva.config.js"), std::nullopt});
  inputs.dependency_graph.emplace(ComponentDefinitionPath(), counter);
  EvaluatedDefinitions definitions =
      evaluate_app_definitions_now(ctx(), std::move(inputs), permit());
  ASSERT_EQ(definitions.size(), 2u);
  // The app uses the counter with its argument and mounts its routes.
  EXPECT_EQ(
      common::components::to_json_text(definitions.at(ComponentDefinitionPath()).to_serialized()),
      R"({"path":"","definitionType":{"type":"app"},"childComponents":[{"type":"SerializedComponentInstantiation","name":"counter",)"
      R"("path":"components/counter","args":[["start",{"type":"value","value":"10.0"}]],"env":[]}],)"
      R"("httpMounts":{"/counter/":"_reference/childComponent/counter"},"httpPrefix":null,"exports":{"type":"branch","branch":[]},"envVars":null})");
  EXPECT_EQ(
      common::components::to_json_text(definitions.at(counter).to_serialized()),
      R"({"path":"components/counter","definitionType":{"type":"childComponent","name":"counter","args":[["start",{"type":"value","value":"{\"type\":\"number\"}"}]]},)"
      R"("childComponents":[],"httpMounts":{},"httpPrefix":null,"exports":{"type":"branch","branch":[]},"envVars":null})");
}

}  // namespace
}  // namespace quorva::isolate

// Queries and mutations through the in-process runner on both drivers: the final transaction and
// its merge into a caller's transaction, prior writes, the action-callbacks slot, and the checks
// made before anything reaches an isolate.
#include <algorithm>
#include <chrono>
#include <thread>

#include "common/search_index/text_index.h"
#include "database/bootstrap_model/index.h"
#include "database/bootstrap_model/table.h"
#include "database/patch.h"
#include "errors/testing.h"
#include "function_runner/metrics.h"
#include "function_runner/tests/function_runner_test_util.h"
#include "model/environment_variables/environment_variables.h"
#include "storage/local.h"

namespace quorva::function_runner {
namespace {
namespace in_process_function_runner_test {

using common::functions::UdfType;
using errors::testing::catch_error;
using isolate::testing::export_fn;
using isolate::testing::module;

class InProcessFunctionRunnerTest : public testing::RunnerFixture {
 protected:
  void SetUp() override {
    RunnerFixture::SetUp();
    push({main_module()});
    runner_->set_action_callbacks(callbacks_);
  }
  static model::config::ModuleConfig main_module() {
    return module("m.js",
                  "import { call } from './syscalls';\n" +
                      export_fn("echo", "query", "return args;") +
                      export_fn("insertAndPatch", "mutation",
                                "const { _id } = await call('1.0/insert', { table: "
                                "'notes', value: { n: 1 } }); await call('1.0/shallowMerge', "
                                "{ id: _id, value: { n: 2 } }); return _id;") +
                      export_fn("insertInto", "mutation",
                                "const { _id } = await call('1.0/insert', { table: "
                                "args.table, value: {} }); return _id;") +
                      export_fn("read", "query",
                                "const docs = []; for (const id of args.ids) { const d = "
                                "await call('1.0/get', { id }); docs.push(d === null ? null "
                                ": d.n ?? 0); } return docs;") +
                      export_fn("env", "query", "return process.env.NAME ?? null;"));
  }

  std::string insert(std::string table) {
    FunctionRunResult r =
        run_fn(UdfType::Mutation, "m.js:insertInto", "{\"table\":\"" + table + "\"}", now());
    database::Transaction tx = begin();
    std::move(*r.transaction).apply_to(tx);
    commit(std::move(tx));
    return json::parse(value_json(r)).as_string();
  }
  common::types::RepeatableTimestamp now() { return od_->db->now_ts_for_reads(); }
};

TEST_P(InProcessFunctionRunnerTest, AQueryReturnsItsValueAndWhatItRead) {
  const std::string a1 = insert("a"), a2 = insert("a"), a3 = insert("a"), b1 = insert("b");
  FunctionRunResult echo = run_fn(UdfType::Query, "m.js:echo", R"({"x":[1,"two"]})", now());
  EXPECT_EQ(value_json(echo), R"({"x":[1.0,"two"]})");
  EXPECT_EQ(echo.outcome.kind(), UdfType::Query);
  ASSERT_TRUE(echo.transaction);
  EXPECT_TRUE(echo.transaction->writes.empty());
  EXPECT_EQ(echo.transaction->begin_timestamp.ts(), now().ts());

  // Three documents of one table and one of another (and one read twice): counted per table.
  FunctionRunResult read =
      run_fn(UdfType::Query, "m.js:read",
             fmt::format(R"({{"ids":["{}","{}","{}","{}","{}"]}})", a1, a2, b1, a3, a1), now());
  EXPECT_EQ(value_json(read), "[0.0,0.0,0.0,0.0,0.0]");
  std::vector<uint64_t> counts;
  for (const auto& [tablet, n] : read.transaction->rows_read_by_tablet) counts.push_back(n);
  std::sort(counts.begin(), counts.end());
  EXPECT_EQ(counts, (std::vector<uint64_t>{1, 4}));

  // Folded into a caller's transaction at the same timestamp, the counts add up there.
  database::Transaction caller = begin();
  ASSERT_EQ(caller.begin_timestamp().ts(), read.transaction->begin_timestamp.ts());
  std::map<value::TabletId, uint64_t> expected = read.transaction->rows_read_by_tablet;
  std::move(*read.transaction).apply_to(caller);
  for (const auto& [tablet, n] : expected) EXPECT_EQ(caller.stats().at(tablet).rows_read, n);
}

TEST_P(InProcessFunctionRunnerTest, AMutationsWritesComeBackCoalescedAndMergeIntoTheCaller) {
  (void)insert("notes");  // the table exists
  database::Transaction caller = begin();
  FunctionRunResult r =
      run_fn(UdfType::Mutation, "m.js:insertAndPatch", "{}", caller.begin_timestamp());
  EXPECT_EQ(r.outcome.kind(), UdfType::Mutation);
  ASSERT_TRUE(r.transaction);
  // An insert and a patch of the same document: one update, holding the patched document.
  ASSERT_EQ(r.transaction->writes.size(), 1u);
  ASSERT_TRUE(r.transaction->writes[0].new_document);
  const std::string id = json::parse(value_json(r)).as_string();

  // Nothing is committed by the run itself.
  FunctionRunResult before =
      run_fn(UdfType::Query, "m.js:read", "{\"ids\":[\"" + id + "\"]}", now());
  EXPECT_EQ(value_json(before), "[null]");

  // The same final transaction cannot go into a transaction at another timestamp.
  FunctionRunResult again =
      run_fn(UdfType::Mutation, "m.js:insertAndPatch", "{}", caller.begin_timestamp());
  (void)insert("notes");
  database::Transaction later = begin();
  ASSERT_NE(later.begin_timestamp().ts(), caller.begin_timestamp().ts());
  EXPECT_EQ(catch_error([&] { std::move(*again.transaction).apply_to(later); }).message,
            "Timestamp mismatch");

  std::move(*r.transaction).apply_to(caller);
  commit(std::move(caller));
  FunctionRunResult after =
      run_fn(UdfType::Query, "m.js:read", "{\"ids\":[\"" + id + "\"]}", now());
  EXPECT_EQ(value_json(after), "[2.0]");
}

uint64_t cache_gets(std::string_view label) {
  auto s = MEMORY_INDEX_CACHE_GET_TOTAL->find({std::string(label)});
  return s ? s->value.get() : 0;
}
uint64_t cache_loads(std::string_view label) {
  auto s = MEMORY_INDEX_CACHE_LOADED_ROWS->find({std::string(label)});
  return s ? s->value.count() : 0;
}

// Runs begin from the runner's cache of registries and in-memory index contents: runs at one
// timestamp share one load, and a write to an in-memory table (an environment variable, a push)
// is seen by the next run, while a run at the older timestamp still sees what was there then.
TEST_P(InProcessFunctionRunnerTest, RunsBeginFromTheCacheAndSeeLaterWrites) {
  const std::string env_table =
      model::environment_variables::EnvironmentVariablesTable::table_name().to_string();
  set_env("NAME", "one");
  const common::types::RepeatableTimestamp first = now();
  const uint64_t registry_gets = cache_gets(kTableRegistryLabel);
  const uint64_t env_loads = cache_loads(env_table);
  EXPECT_EQ(value_json(run_fn(UdfType::Query, "m.js:env", "{}", first)), "\"one\"");
  EXPECT_EQ(value_json(run_fn(UdfType::Query, "m.js:env", "{}", first)), "\"one\"");
  EXPECT_EQ(cache_gets(kTableRegistryLabel), registry_gets + 2);
  EXPECT_EQ(cache_loads(env_table), env_loads + 1) << "one load serves both runs";

  set_env("NAME", "two", /*replace=*/true);
  EXPECT_EQ(value_json(run_fn(UdfType::Query, "m.js:env", "{}", now())), "\"two\"");
  EXPECT_EQ(cache_loads(env_table), env_loads + 2);
  EXPECT_EQ(value_json(run_fn(UdfType::Query, "m.js:env", "{}", first)), "\"one\"");
  EXPECT_EQ(cache_loads(env_table), env_loads + 2) << "the older copy is still cached";

  // A new push replaces the module the next run loads.
  model::config::ModuleConfig changed = main_module();
  changed.source = model::modules::ModuleSource(std::string(changed.source.as_str()) +
                                                export_fn("added", "query", "return 'new';"));
  EXPECT_NE(value_json(run_fn(UdfType::Query, "m.js:added", "{}", now())), "\"new\"");
  push({changed});
  EXPECT_EQ(value_json(run_fn(UdfType::Query, "m.js:added", "{}", now())), "\"new\"");
}

// What a module's top level reads (here an environment variable) is kept across runs: a run that
// finds it kept records the same reads as the run that read it, so subscriptions and conflicts
// still see them, and a change to a row read is seen by the next run while a run at the older
// timestamp still sees the older row.
TEST_P(InProcessFunctionRunnerTest, ImportReadsAreKeptWithTheirReadSet) {
  push({main_module(), module("i.js", "const atImport = process.env.NAME ?? null;\n" +
                                          export_fn("importEnv", "query", "return atImport;"))});
  set_env("NAME", "one");
  const common::types::RepeatableTimestamp first = now();
  FunctionRunResult read = run_fn(UdfType::Query, "i.js:importEnv", "{}", first);
  FunctionRunResult kept = run_fn(UdfType::Query, "i.js:importEnv", "{}", first);
  EXPECT_EQ(value_json(read), "\"one\"");
  EXPECT_EQ(value_json(kept), "\"one\"");

  const value::TableName env_table =
      model::environment_variables::EnvironmentVariablesTable::table_name();
  database::Transaction tx = begin();
  const value::TableMapping& mapping = tx.table_mapping_no_deps();
  const auto& fresh_reads = read.transaction->reads.read_set().indexed();
  const auto& kept_reads = kept.transaction->reads.read_set().indexed();
  EXPECT_EQ(fresh_reads.size(), kept_reads.size());
  bool env_read = false;
  for (const auto& [name, reads] : fresh_reads) {
    env_read = env_read || mapping.tablet_name(name.table()) == env_table;
    auto it = kept_reads.find(name);
    ASSERT_NE(it, kept_reads.end()) << name;
    EXPECT_EQ(it->second.intervals, reads.intervals) << name;
  }
  EXPECT_TRUE(env_read) << "the import-time read of the variable is in the read set";

  set_env("NAME", "two", /*replace=*/true);
  EXPECT_EQ(value_json(run_fn(UdfType::Query, "i.js:importEnv", "{}", now())), "\"two\"");
  EXPECT_EQ(value_json(run_fn(UdfType::Query, "i.js:importEnv", "{}", now())), "\"two\"");
  EXPECT_EQ(value_json(run_fn(UdfType::Query, "i.js:importEnv", "{}", first)), "\"one\"");
  // A run whose transaction holds writes reads for itself.
  (void)insert("notes");
  FunctionRunResult written = run_fn(UdfType::Mutation, "m.js:insertAndPatch", "{}", now());
  EXPECT_EQ(value_json(run_fn(UdfType::Query, "i.js:importEnv", "{}", now(),
                              written.transaction->writes)),
            "\"two\"");
}

// A module that allows it keeps its context between runs while nothing its top level read has
// changed: a changed variable is seen at once, and a run at an older timestamp gets a context
// that saw the rows of that timestamp.
TEST_P(InProcessFunctionRunnerTest, ASavedContextServesUntilWhatItReadChanges) {
  push({main_module(), module("c.js", "let calls = 0; const greeting = process.env.NAME ?? null;\n" +
                                          export_fn("q", "query",
                                                    "calls += 1; return [calls, greeting];"))});
  const auto reusing = [&](common::types::RepeatableTimestamp ts) {
    FunctionMetadata metadata = call("c.js:q");
    metadata.path_and_args.reuse_context = true;
    FunctionRunResult r = run(runner_->run_function(args(UdfType::Query, ts, std::move(metadata))));
    json::Value v = json::parse(value_json(r));
    return std::pair<double, std::string>{v.as_array().at(0).as_number().as_double(),
                                          v.as_array().at(1).as_string()};
  };
  set_env("NAME", "hello");
  const common::types::RepeatableTimestamp first = now();
  double most = 0;
  for (int i = 0; i < 8; ++i) {
    auto [calls, greeting] = reusing(first);
    EXPECT_EQ(greeting, "hello");
    most = std::max(most, calls);
  }
  EXPECT_GT(most, 1.0) << "a saved context served a later run";
  set_env("NAME", "hi", /*replace=*/true);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(reusing(now()).second, "hi");
  EXPECT_EQ(reusing(first).second, "hello");
  EXPECT_EQ(reusing(now()).second, "hi");
}

// A run's transaction searches text through the database's text-search state at its begin
// timestamp: committed documents in the text index's memory part and the run's own writes.
TEST_P(InProcessFunctionRunnerTest, TextSearchInsideARun) {
  namespace cbm = common::bootstrap_model;
  namespace si = common::search_index;
  od_->db->set_search_storage(storage::LocalDirStorage::for_use_case(
      od_->rt, storage_dir_.path() + "/search", storage::StorageUseCase::SearchIndexes));
  od_->db->start_search_and_vector_bootstrap();
  const auto global = value::TableNamespace::global();
  {
    database::Transaction tx = begin();
    run(database::bootstrap_model::TableModel(tx).insert_table_metadata(
        global, value::TableName::from_str("messages")));
    commit(std::move(tx));
  }
  const si::TextIndexSpec spec{value::FieldPath::from_str("body"), {}};
  auto config = [&](si::TextIndexState state) {
    return cbm::IndexConfig{cbm::IndexConfig::Text{spec, std::move(state)}};
  };
  value::ResolvedDocumentId index_doc = [&] {
    database::Transaction tx = begin();
    cbm::DeveloperIndexMetadata index{
        common::types::IndexName::create(value::TableName::from_str("messages"), "search"),
        config(si::TextIndexState{
            si::TextIndexState::Backfilling{si::TextBackfillState{{}, std::nullopt, false}}})};
    auto id = run(database::bootstrap_model::IndexModel(tx).add_application_index(global, index));
    commit(std::move(tx));
    return id;
  }();
  // Backfilled, then enabled, with no disk segment: every document written from here on is in
  // the memory part.
  const si::TextIndexSnapshot snapshot{si::TextIndexSnapshotData::multi_segment({}), now().ts(),
                                       si::TextSnapshotVersion::V2UseStringIds};
  for (si::TextIndexState state :
       {si::TextIndexState{si::TextIndexState::Backfilled{snapshot, false}},
        si::TextIndexState{si::TextIndexState::SnapshottedAt{snapshot}}}) {
    database::Transaction tx = begin();
    std::map<value::FieldName, common::types::MaybeValue> fields;
    fields.emplace(value::FieldName::from_str("config"),
                   common::types::MaybeValue(config(std::move(state)).to_value()));
    (void)run(database::bootstrap_model::SystemMetadataModel(tx, global)
                  .patch(index_doc, database::PatchValue::from_map(std::move(fields))));
    commit(std::move(tx));
  }
  for (int i = 0; i < 6000 && od_->db->latest_snapshot().text_indexes.is_bootstrapping(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_FALSE(od_->db->latest_snapshot().text_indexes.is_bootstrapping());

  const std::string search_fn =
      "const found = async (text) => { const { queryId } = JSON.parse(Quorva.syscall("
      "'1.0/queryStream', JSON.stringify({ query: { source: { type: 'Search', indexName: "
      "'messages.search', filters: [{ type: 'Search', fieldPath: 'body', value: text }] }, "
      "operators: [] } }))); const out = []; for (;;) { const r = await "
      "call('1.0/queryStreamNext', { queryId }); if (r.done) return out.sort(); "
      "out.push(r.value.body); } };\n";
  push({main_module(),
        module("s.js", "import { call } from './syscalls';\n" + search_fn +
                           export_fn("write", "mutation",
                                     "await call('1.0/insert', { table: 'messages', value: { "
                                     "body: args.body } }); return null;") +
                           export_fn("find", "query", "return await found(args.text);") +
                           export_fn("writeAndFind", "mutation",
                                     "await call('1.0/insert', { table: 'messages', value: { "
                                     "body: 'pending cat' } }); return await found('cat');"))});
  for (const char* body : {"the cat sat", "a dog ran", "cat and dog"}) {
    FunctionRunResult r =
        run_fn(UdfType::Mutation, "s.js:write", fmt::format(R"({{"body":"{}"}})", body), now());
    database::Transaction tx = begin();
    std::move(*r.transaction).apply_to(tx);
    commit(std::move(tx));
  }
  EXPECT_EQ(value_json(run_fn(UdfType::Query, "s.js:find", R"({"text":"cat"})", now())),
            R"(["cat and dog","the cat sat"])");
  EXPECT_EQ(value_json(run_fn(UdfType::Query, "s.js:find", R"({"text":"ran"})", now())),
            R"(["a dog ran"])");
  EXPECT_EQ(value_json(run_fn(UdfType::Mutation, "s.js:writeAndFind", "{}", now())),
            R"(["cat and dog","pending cat","the cat sat"])");
}

TEST_P(InProcessFunctionRunnerTest, TheRunSeesTheCallersPriorWrites) {
  (void)insert("notes");
  const common::types::RepeatableTimestamp ts = now();
  FunctionRunResult written = run_fn(UdfType::Mutation, "m.js:insertAndPatch", "{}", ts);
  const std::string id = json::parse(value_json(written)).as_string();
  const std::string read_args = "{\"ids\":[\"" + id + "\"]}";
  EXPECT_EQ(value_json(run_fn(UdfType::Query, "m.js:read", read_args, ts)), "[null]");
  FunctionRunResult seen =
      run_fn(UdfType::Query, "m.js:read", read_args, ts, written.transaction->writes);
  EXPECT_EQ(value_json(seen), "[2.0]");
  // The final transaction holds the prior writes too, so that it can replace the caller's.
  EXPECT_EQ(seen.transaction->writes.size(), written.transaction->writes.size());
}

TEST_P(InProcessFunctionRunnerTest, RunsNeedLiveActionCallbacks) {
  std::shared_ptr<InProcessFunctionRunner> fresh = make_runner();
  auto query = [&](InProcessFunctionRunner& r) {
    return catch_error(
        [&] { (void)run(r.run_function(args(UdfType::Query, now(), call("m.js:echo")))); });
  };
  EXPECT_EQ(query(*fresh).chain, "Action callbacks not set");

  auto owner = std::make_shared<testing::UnusedActionCallbacks>();
  fresh->set_action_callbacks(owner);
  EXPECT_EQ(
      value_json(run(fresh->run_function(args(UdfType::Query, now(), call("m.js:echo", "1"))))),
      "1.0");
  // The runner does not keep them alive: once their owner drops them, runs fail to start.
  owner.reset();
  errors::testing::Caught gone = query(*fresh);
  EXPECT_EQ(gone.tag, "InternalServerError");
  EXPECT_EQ(gone.message, "Your request couldn't be completed. Try again later.");
  // New callbacks take over.
  auto second = std::make_shared<testing::UnusedActionCallbacks>();
  fresh->set_action_callbacks(second);
  EXPECT_EQ(
      value_json(run(fresh->run_function(args(UdfType::Query, now(), call("m.js:echo", "2"))))),
      "2.0");

  auto handles = fresh->core()->isolate_client().worker_handles();
  fresh.reset();
  run(handles->join_all());
}

TEST_P(InProcessFunctionRunnerTest, MissingInputsFailBeforeAnythingRuns) {
  struct Case {
    const char* what;
    RunFunctionArgs args;
    std::string error;
  };
  std::vector<Case> cases;
  cases.push_back({"query without metadata", args(UdfType::Query, now(), std::nullopt),
                   "Missing function metadata for query or mutation"});
  cases.push_back({"mutation without metadata", args(UdfType::Mutation, now(), std::nullopt),
                   "Missing function metadata for query or mutation"});
  cases.push_back({"action without metadata", args(UdfType::Action, now(), std::nullopt),
                   "Missing function metadata for action"});
  cases.push_back({"action without log sender", args(UdfType::Action, now(), call("m.js:echo")),
                   "Missing log line sender for action"});
  cases.push_back({"http action without metadata", args(UdfType::HttpAction, now(), std::nullopt),
                   "Http action metadata not set"});
  for (Case& c : cases) {
    EXPECT_EQ(catch_error([&] { (void)run(runner_->run_function(std::move(c.args))); }).chain,
              c.error)
        << c.what;
  }
  // An action reaches the pool's action environment, which finds no action entry in a query.
  RunFunctionArgs action = args(UdfType::Action, now(), call("m.js:echo"));
  action.log_sender.emplace(runtime::unbounded_channel<events::log_lines::LogLine>().first);
  EXPECT_NE(catch_error([&] {
              (void)run(runner_->run_function(std::move(action)));
            }).chain.find("Couldn't find invoke function in m.js:echo"),
            std::string::npos);
  // A timestamp the database does not have yet.
  const auto ahead = common::types::RepeatableTimestamp::new_validated(now().ts().succ());
  EXPECT_FALSE(catch_error([&] {
                 (void)run(runner_->run_function(args(UdfType::Query, ahead, call("m.js:echo"))));
               }).chain.empty());
}

INSTANTIATE_TEST_SUITE_P(Drivers, InProcessFunctionRunnerTest,
                         ::testing::Values(model::testing::Driver::Sqlite,
                                           model::testing::Driver::Postgres),
                         [](const auto& info) {
                           return info.param == model::testing::Driver::Sqlite ? "Sqlite"
                                                                               : "Postgres";
                         });

TEST(DeploymentStorage, ServesFilesAndModulesOnly) {
  auto rt = isolate::testing::prod_runtime();
  DeploymentStorage storage(nullptr, nullptr);
  for (auto [use_case, name] : {std::pair{storage::StorageUseCase::SearchIndexes, "search"},
                                {storage::StorageUseCase::Exports, "exports"},
                                {storage::StorageUseCase::SnapshotImports, "snapshot_imports"}}) {
    EXPECT_EQ(catch_error([&] {
                (void)rt->block_on("s", storage.storage_for_deployment(use_case));
              }).chain,
              std::string("function runner storage does not support ") + name);
  }
}

}  // namespace in_process_function_runner_test
}  // namespace
}  // namespace quorva::function_runner

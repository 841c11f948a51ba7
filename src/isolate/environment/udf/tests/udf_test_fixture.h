#pragma once
// The fixture of query and mutation runs end to end: modules pushed into a whole database (SQLite
// or Postgres) with their package in a local directory store, run by a real isolate pool from the
// request to the outcome. The helpers module "syscalls.js" is pushed beside every test's modules.
#include <gtest/gtest.h>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <cctype>
#include <string>
#include <vector>

#include "database/bootstrap_model/system_metadata.h"
#include "database/bootstrap_model/user_facing.h"
#include "errors/error_chain.h"
#include "errors/error_metadata.h"
#include "isolate/client.h"
#include "isolate/environment/udf/udf_environment.h"
#include "isolate/isolate_worker.h"
#include "isolate/testing/script_environment.h"
#include "isolate/v8_init.h"
#include "keybroker/broker.h"
#include "model/config/module_loader.h"
#include "model/config/udf_config.h"
#include "model/environment_variables/environment_variables.h"
#include "model/modules/module_model.h"
#include "model/source_packages/archive.h"
#include "model/source_packages/source_packages.h"
#include "model/tests/store_test_util.h"
#include "storage/local.h"
#include "value/value_json.h"

namespace quorva::isolate::testing {

using common::components::ComponentId;
using common::functions::UdfType;
using model::config::ModuleConfig;

inline const bool kUtc = kUtcBeforeThreads;

inline ModuleConfig module(std::string_view path, std::string source) {
  return ModuleConfig{sync_types::ModulePath::from_str(path),
                      model::modules::ModuleSource(std::move(source)), std::nullopt,
                      common::functions::ModuleEnvironment::Isolate};
}

// A query (or mutation) export whose handler gets the parsed arguments and returns a value.
inline std::string export_fn(std::string_view name, std::string_view kind, std::string_view body) {
  const std::string flag = kind == "query" ? "isQuery" : "isMutation";
  const std::string invoke = kind == "query" ? "invokeQuery" : "invokeMutation";
  return fmt::format(
      "export const {} = {{ {}: true, {}: async (argsJson) => {{ const args = "
      "JSON.parse(argsJson)[0]; const result = await (async () => {{ {} }})(); return "
      "JSON.stringify(result === undefined ? null : result); }} }};\n",
      name, flag, invoke, body);
}

// The helpers every test module imports: the syscalls as the server library makes them, and the
// ops behind `performance.now()` and `crypto.randomUUID()`.
constexpr std::string_view kSyscalls = R"(
export async function call(name, args) {
  return JSON.parse(await Quorva.asyncSyscall(name, JSON.stringify(args)));
}
export const runUdf = (udfType, name, args) => call("1.0/runUdf", { udfType, name, args });
export const perfNow = () => Quorva.op("performance_now");
export const uuid = () => Quorva.op("crypto/randomUUID");
)";

struct Ran {
  std::optional<value::QuorvaValue> value;
  std::optional<errors::JsError> error;
  udf::UdfOutcome outcome;
};

class UdfRunFixture : public model::testing::StoreTest {
 protected:
  void SetUp() override {
    initialize_v8();
    StoreTest::SetUp();
    store_ = storage::LocalDirStorage::for_use_case(od_->rt, storage_dir_.path(),
                                                    storage::StorageUseCase::Modules);
    Environments envs;
    envs.udf = make_udf_environments();
    IsolateConfig config{"ostrel", std::nullopt, ConcurrencyLimiter::unlimited(od_->rt), envs};
    // Each level of nested calls waits on a worker of its own (unless they run in the caller's).
    client_.emplace(IsolateClient::create(od_->rt, 100, workers(),
                                          FunctionRunnerIsolateWorker(od_->rt, std::move(config))));
  }
  virtual size_t workers() const { return 10; }

  void TearDown() override {
    // The pool's worker threads end before the database and the process do.
    if (client_) {
      auto handles = client_->worker_handles();
      client_.reset();
      run(handles->join_all());
    }
    StoreTest::TearDown();
  }

  // Pushes `modules` (and the syscall helpers as "syscalls.js") into the root component.
  void push(std::vector<ModuleConfig> modules) {
    model::modules::AnalyzeResults analysis;
    for (const ModuleConfig& m : modules) {
      analysis.emplace(m.path.canonicalize(), analyze(m.source.as_str()));
    }
    push(std::move(modules), std::move(analysis));
  }
  // Pushes `modules` into the child component `component`.
  void push_to(ComponentId component, std::vector<ModuleConfig> modules) {
    model::modules::AnalyzeResults analysis;
    for (const ModuleConfig& m : modules) {
      analysis.emplace(m.path.canonicalize(), analyze(m.source.as_str()));
    }
    push(std::move(modules), std::move(analysis), std::move(component));
  }
  // The same with the analysis given (bundles whose exports `analyze` does not read); a module
  // without an entry is pushed without functions. A package of Node modules may name the
  // external dependency package they require (its row and its stored archive).
  void push(std::vector<ModuleConfig> modules, model::modules::AnalyzeResults analysis,
            ComponentId component = ComponentId::root(),
            std::optional<model::source_packages::ExternalDepsPackageId> external_deps =
                std::nullopt,
            std::optional<common::types::ObjectKey> external_deps_key = std::nullopt) {
    modules.push_back(module("syscalls.js", std::string(kSyscalls)));
    model::source_packages::ModulePackage package;
    for (const ModuleConfig& m : modules) package.emplace(m.path.canonicalize(), &m);
    auto up = run(model::source_packages::upload_package(*od_->rt, package, store_,
                                                         std::move(external_deps_key)));
    model::source_packages::SourcePackage row{up.storage_key, up.sha256, external_deps,
                                              up.package_size, std::nullopt};
    database::Transaction tx = begin();
    auto id = run(model::source_packages::SourcePackageModel(
                      tx, model::modules::component_namespace(component))
                      .put(row));
    for (const ModuleConfig& m : modules) {
      analysis.try_emplace(m.path.canonicalize(), model::modules::AnalyzedModule{});
    }
    (void)run(model::modules::ModuleModel(tx).apply(component, modules, id, analysis));
    commit(std::move(tx));
  }

  // The analysis of a test module: each `export const name = { isQuery | isMutation | isAction ...`
  // is a public function of that kind, without validators.
  static model::modules::AnalyzedModule analyze(std::string_view source) {
    std::vector<model::modules::AnalyzedFunction> functions;
    constexpr std::string_view kExport = "export const ";
    for (size_t at = source.find(kExport); at != std::string_view::npos;
         at = source.find(kExport, at + 1)) {
      const std::string_view rest = source.substr(at + kExport.size());
      size_t name_end = 0;
      while (name_end < rest.size() &&
             (std::isalnum(static_cast<unsigned char>(rest[name_end])) || rest[name_end] == '_')) {
        ++name_end;
      }
      if (!rest.substr(name_end).starts_with(" = { ")) continue;
      const std::string_view after = rest.substr(name_end + 5);
      UdfType kind;
      if (after.starts_with("isQuery")) {
        kind = UdfType::Query;
      } else if (after.starts_with("isMutation")) {
        kind = UdfType::Mutation;
      } else if (after.starts_with("isAction")) {
        kind = UdfType::Action;
      } else {
        continue;
      }
      functions.push_back(model::modules::AnalyzedFunction::make(
          sync_types::FunctionName::from_str(rest.substr(0, name_end)), std::nullopt, kind,
          model::modules::Visibility::Public, model::modules::ArgsValidator::unvalidated(),
          model::modules::ReturnsValidator::unvalidated()));
    }
    model::modules::AnalyzedModule out;
    out.functions =
        value::WithHeapSize<std::vector<model::modules::AnalyzedFunction>>(std::move(functions));
    return out;
  }

  // Stores the function configuration with its import-time seed and timestamp.
  void set_udf_config(runtime::UnixTimestamp import_ts) {
    database::Transaction tx = begin();
    model::config::UdfConfig config{semver::Version::parse("1.0.0"), {}, import_ts};
    config.import_phase_rng_seed.fill(7);
    (void)run(model::config::UdfConfigModel(tx, value::TableNamespace::global()).set(config));
    commit(std::move(tx));
  }

  // Stores the deployment's environment variable `name` (replacing its row when `replace`).
  void set_env(std::string name, std::string value, bool replace = false) {
    database::Transaction tx = begin();
    database::bootstrap_model::SystemMetadataModel system(tx, value::TableNamespace::global());
    const value::TableName table =
        model::environment_variables::EnvironmentVariablesTable::table_name();
    if (replace) {
      (void)run(model::environment_variables::EnvironmentVariablesModel(tx).delete_variable(
          common::env_vars::EnvVarName::from_str(name)));
    }
    json::Object row;
    row.push_back("name", name);
    row.push_back("value", value);
    (void)run(system.insert(table, value::object_from_internal_json(json::Value(std::move(row)))));
    commit(std::move(tx));
  }

  // Runs `request`; nested calls go through the pool, or with `nested_through_client` false run in
  // the caller's isolate.
  runtime::Future<UdfRunOutcome> submit(UdfRequest request, bool nested_through_client = true) {
    UdfEnvironmentData data{std::make_shared<model::config::UncachedModuleLoader>(store_), nullptr,
                            DeploymentMetadata{"quorva-test", std::nullopt, "s16"},
                            std::make_shared<const keybroker::FunctionRunnerKeyBroker>(
                                keybroker::KeyBroker("quorva-test", keybroker::Secret({}))
                                    .function_runner_keybroker()),
                            std::nullopt, {}};
    return client_->execute_udf(std::move(request), Payload::of(std::move(data)), "app",
                                nested_through_client);
  }

  // Runs `path` ("module.js:name") with `args` (one argument object, as JSON) in a new
  // transaction; the transaction comes back in `last_tx_`.
  Ran run_udf(std::string_view path, UdfType kind, std::string args = "{}",
              std::array<uint8_t, 32> seed = {}, uint64_t ts_secs = 1700000000,
              bool reuse_context = false) {
    UdfRunInputs inputs{begin(run_identity_)};
    inputs.arguments = "[" + args + "]";
    inputs.rng_seed = seed;
    inputs.unix_timestamp = runtime::UnixTimestamp::from_secs(ts_secs);
    common::components::CanonicalizedComponentFunctionPath fn{
        common::components::ComponentPath::root(),
        sync_types::CanonicalizedUdfPath::from_str(path)};
    std::optional<SavedContextKey> reuse;
    if (reuse_context) reuse = SavedContextKey{fn.udf_path.module(), ComponentId::root()};
    UdfRunOutcome out = run(submit(make_udf_request(fn, kind, std::move(inputs), reuse)));
    last_tx_.emplace(out.transaction.take<database::Transaction>());
    Ran ran{std::nullopt, std::nullopt, out.outcome.take<udf::UdfOutcome>()};
    EXPECT_EQ(out.developer_error, ran.outcome.is_error());
    if (auto* v = std::get_if<udf::PackedResult>(&ran.outcome.result)) {
      ran.value = *v->unpack().as_resolved();
    } else {
      ran.error = std::get<errors::JsError>(ran.outcome.result);
    }
    return ran;
  }
  // The value as compact internal JSON.
  static std::string json(const Ran& r) {
    if (!r.value) return "error: " + r.error->message;
    return json::to_string(value::to_internal_json(*r.value));
  }

  // Who runs the functions of `run_udf`.
  common::identity::Identity run_identity_ = common::identity::Identity::system();
  database::testing::TempDir storage_dir_;
  storage::StoragePtr store_;
  std::optional<IsolateClient> client_;
  std::optional<database::Transaction> last_tx_;
};

}  // namespace quorva::isolate::testing

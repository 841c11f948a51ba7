// A one-module deployment for the benchmarks that run functions: a database on a SQLite file, the
// module pushed with its analysis, and the in-process function runner over it.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <initializer_list>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "database/database.h"
#include "function_runner/in_process_function_runner.h"
#include "keybroker/broker.h"
#include "model/config/udf_config.h"
#include "model/initialize.h"
#include "model/modules/module_model.h"
#include "model/source_packages/archive.h"
#include "model/source_packages/source_packages.h"
#include "runtime/prod.h"
#include "sqlite/sqlite_persistence.h"
#include "storage/local.h"

namespace quorva::bench {

// A file of a bundled app (`dir` is where the build put it); a missing or empty file ends the run.
inline std::string read_bundle(const std::string& dir, const std::string& name) {
  std::ifstream in(dir + "/" + name);
  std::stringstream s;
  s << in.rdbuf();
  if (s.str().empty()) {
    std::fprintf(stderr, "missing bundle %s\n", name.c_str());
    std::exit(1);
  }
  return s.str();
}

// The caller the benchmarks' function calls come from: a test client.
inline common::functions::FunctionCaller tester() {
  return common::functions::FunctionCaller::Tester{common::version::ClientVersion{
      common::version::ClientType(common::version::ClientType::Kind::Npm),
      common::version::ClientVersionIdent::Unrecognized{"1.0"}}};
}

// The analysis of a module whose functions are all public and unvalidated.
inline model::modules::AnalyzedModule public_functions(
    std::initializer_list<std::pair<const char*, common::functions::UdfType>> functions) {
  std::vector<model::modules::AnalyzedFunction> out;
  for (auto [name, kind] : functions) {
    out.push_back(model::modules::AnalyzedFunction::make(
        sync_types::FunctionName::from_str(name), std::nullopt, kind,
        model::modules::Visibility::Public, model::modules::ArgsValidator::unvalidated(),
        model::modules::ReturnsValidator::unvalidated()));
  }
  model::modules::AnalyzedModule module;
  module.functions =
      value::WithHeapSize<std::vector<model::modules::AnalyzedFunction>>(std::move(out));
  return module;
}

struct Deployment {
  std::optional<database::Database> db;
  storage::StoragePtr modules;
  std::shared_ptr<function_runner::InProcessFunctionRunner> runner;
};

// Opens the database in `dir`, pushes `m` with `analysis` (and the function runtime settings when
// given) in one commit, and opens the runner.
inline Deployment open_deployment(const std::shared_ptr<runtime::ProdRuntime>& rt,
                                  const std::string& dir, const model::config::ModuleConfig& m,
                                  model::modules::AnalyzedModule analysis,
                                  const std::optional<model::config::UdfConfig>& config) {
  Deployment d;
  auto store = rt->block_on("open", sqlite::SqlitePersistence::open(dir + "/db.sqlite3", rt));
  d.db.emplace(
      rt->block_on("load", database::Database::load(store, rt, database::DatabaseOptions{})));
  rt->block_on("init", model::initialize_application_system_tables(*d.db));
  d.modules = storage::LocalDirStorage::for_use_case(rt, dir + "/modules",
                                                     storage::StorageUseCase::Modules);
  model::source_packages::ModulePackage package;
  package.emplace(m.path.canonicalize(), &m);
  auto up = rt->block_on(
      "upload", model::source_packages::upload_package(*rt, package, d.modules, std::nullopt));
  database::Transaction tx =
      rt->block_on("begin", d.db->begin(common::identity::Identity::system()));
  model::source_packages::SourcePackage row{up.storage_key, up.sha256, std::nullopt,
                                            up.package_size, std::nullopt};
  auto id = rt->block_on(
      "put",
      model::source_packages::SourcePackageModel(tx, value::TableNamespace::global()).put(row));
  model::modules::AnalyzeResults analyzed;
  analyzed.emplace(m.path.canonicalize(), std::move(analysis));
  (void)rt->block_on("apply", model::modules::ModuleModel(tx).apply(
                                  common::components::ComponentId::root(), {m}, id, analyzed));
  if (config) {
    (void)rt->block_on(
        "config", model::config::UdfConfigModel(tx, value::TableNamespace::global()).set(*config));
  }
  (void)rt->block_on("commit", d.db->commit_with_write_source(std::move(tx), "bench"));

  keybroker::KeyBroker broker("quorva-bench", keybroker::Secret({}));
  d.runner = function_runner::InProcessFunctionRunner::create(
      function_runner::DeploymentMetadata{"quorva-bench", std::nullopt, "s16"},
      broker.function_runner_keybroker(), "http://127.0.0.1:3210", rt,
      d.db->latest_database_snapshot().persistence_reader(),
      function_runner::DeploymentStorage(d.modules, d.modules), *d.db, nullptr);
  return d;
}

}  // namespace quorva::bench

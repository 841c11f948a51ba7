// Document reads of a query through its syscalls against the same reads made directly in a
// transaction at the same snapshot, on one SQLite file:
//
//   ours, one by one: a query awaiting `db.get` ("1.0/get") of 1,000 documents, one after the
//         other: each read is a batch of its own (a turn of the run loop, the user clock paused,
//         the promise settled);
//   ours, batched:    a query doing 100 rounds of 16 gets in `Promise.all`: each round is one
//         batch fetched by one step of the query engine;
//   peer:             the same reads by `UserFacingModel::get_with_ts` in one transaction, one
//         after the other, from C++.
//
// The query runs in a real pool isolate with its context reused, so module evaluation is not
// measured; the run's transaction begins at the same snapshot as the peer's.
//
//   syscall_compare [runs] [directory]   (defaults: 20, a new directory under /var/tmp)
#include <stdlib.h>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/log/log.h"
#include "common/types/ensure_utc.h"
#include "database/bootstrap_model/user_facing.h"
#include "database/database.h"
#include "isolate/client.h"
#include "isolate/environment/udf/udf_environment.h"
#include "isolate/isolate_worker.h"
#include "isolate/v8_init.h"
#include "model/config/module_loader.h"
#include "model/initialize.h"
#include "model/modules/module_model.h"
#include "model/source_packages/archive.h"
#include "model/source_packages/source_packages.h"
#include "runtime/prod.h"
#include "sqlite/sqlite_persistence.h"
#include "storage/local.h"
#include "value/value_json.h"

namespace {

namespace db = quorva::database;
namespace iso = quorva::isolate;
namespace model = quorva::model;
namespace value = quorva::value;
using quorva::runtime::Future;
using Clock = std::chrono::steady_clock;

constexpr int kDocs = 1000;
constexpr int kRounds = 100;
constexpr int kRoundSize = 16;

constexpr const char* kModule = R"(
const get = async (id) => JSON.parse(await Quorva.asyncSyscall("1.0/get", JSON.stringify({ id })));
export const oneByOne = { isQuery: true, invokeQuery: async (argsJson) => {
  const ids = JSON.parse(argsJson)[0].ids;
  let n = 0;
  for (const id of ids) { if ((await get(id)) !== null) n++; }
  return JSON.stringify(n);
} };
export const batched = { isQuery: true, invokeQuery: async (argsJson) => {
  const { ids, rounds, size } = JSON.parse(argsJson)[0];
  let n = 0;
  for (let r = 0; r < rounds; r++) {
    const docs = await Promise.all(ids.slice(r * size, (r + 1) * size).map(get));
    n += docs.filter((d) => d !== null).length;
  }
  return JSON.stringify(n);
} };
)";

Future<std::vector<value::DeveloperDocumentId>> insert_docs(db::Database& database) {
  std::vector<value::DeveloperDocumentId> ids;
  db::Transaction tx = co_await database.begin(quorva::common::identity::Identity::system());
  for (int i = 0; i < kDocs; ++i) {
    ids.push_back(co_await db::bootstrap_model::UserFacingModel(tx, value::TableNamespace::global())
                      .insert(value::TableName::from_str("items"),
                              value::object_from_internal_json(quorva::json::parse(fmt::format(
                                  R"({{"i":{},"text":"{}"}})", i, std::string(100, 'x'))))));
  }
  co_await database.commit_with_write_source(std::move(tx), "bench");
  co_return ids;
}

Future<void> push(db::Database& database, quorva::storage::StoragePtr store,
                  quorva::runtime::Runtime& rt) {
  model::config::ModuleConfig m{quorva::sync_types::ModulePath::from_str("reads.js"),
                                model::modules::ModuleSource(kModule), std::nullopt,
                                quorva::common::functions::ModuleEnvironment::Isolate};
  model::source_packages::ModulePackage package;
  package.emplace(m.path.canonicalize(), &m);
  auto up = co_await model::source_packages::upload_package(rt, package, store, std::nullopt);
  model::source_packages::SourcePackage row{up.storage_key, up.sha256, std::nullopt,
                                            up.package_size, std::nullopt};
  db::Transaction tx = co_await database.begin(quorva::common::identity::Identity::system());
  auto id = co_await model::source_packages::SourcePackageModel(tx, value::TableNamespace::global())
                .put(row);
  model::modules::AnalyzeResults analysis;
  analysis.emplace(m.path.canonicalize(), model::modules::AnalyzedModule{});
  const std::vector<model::config::ModuleConfig> modules{m};
  (void)co_await model::modules::ModuleModel(tx).apply(
      quorva::common::components::ComponentId::root(), modules, id, analysis);
  co_await database.commit_with_write_source(std::move(tx), "bench");
}

// One run of `function`; its wall time in seconds.
Future<double> run_query(db::Database& database, iso::IsolateClient& client,
                         quorva::storage::StoragePtr store, const std::string& function,
                         const std::string& args, int expected) {
  iso::UdfRunInputs inputs(co_await database.begin(quorva::common::identity::Identity::system()));
  inputs.arguments = "[" + args + "]";
  inputs.unix_timestamp = quorva::runtime::UnixTimestamp::from_secs(1700000000);
  quorva::common::components::CanonicalizedComponentFunctionPath path{
      quorva::common::components::ComponentPath::root(),
      quorva::sync_types::CanonicalizedUdfPath::from_str("reads.js:" + function)};
  iso::SavedContextKey key{path.udf_path.module(), quorva::common::components::ComponentId::root()};
  iso::UdfEnvironmentData data{std::make_shared<model::config::UncachedModuleLoader>(store),
                               nullptr, iso::DeploymentMetadata{"bench", std::nullopt, "s16"},
                               nullptr, std::nullopt, {}};
  const auto start = Clock::now();
  iso::UdfRunOutcome out = co_await client.execute_udf(
      iso::make_udf_request(path, quorva::common::functions::UdfType::Query, std::move(inputs),
                            key),
      iso::Payload::of(std::move(data)), "bench", false);
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  auto outcome = out.outcome.take<quorva::udf::UdfOutcome>();
  if (outcome.is_error()) {
    std::fprintf(stderr, "%s failed: %s\n", function.c_str(),
                 std::get<quorva::errors::JsError>(outcome.result).message.c_str());
    std::exit(1);
  }
  const std::string text(
      std::get<quorva::udf::PackedResult>(outcome.result).unpack().as_resolved()
          ? quorva::json::to_string(value::to_internal_json(
                *std::get<quorva::udf::PackedResult>(outcome.result).unpack().as_resolved()))
          : "");
  if (text != fmt::format("{}.0", expected)) {
    std::fprintf(stderr, "%s read %s documents, expected %d\n", function.c_str(), text.c_str(),
                 expected);
    std::exit(1);
  }
  co_return secs;
}

Future<double> direct_reads(db::Database& database,
                            const std::vector<value::DeveloperDocumentId>& ids, size_t count) {
  db::Transaction tx = co_await database.begin(quorva::common::identity::Identity::system());
  const auto start = Clock::now();
  size_t found = 0;
  for (size_t i = 0; i < count; ++i) {
    auto doc = co_await db::bootstrap_model::UserFacingModel(tx, value::TableNamespace::global())
                   .get_with_ts(ids[i % ids.size()], std::nullopt);
    if (doc) ++found;
  }
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  if (found != count) {
    std::fprintf(stderr, "direct reads found %zu of %zu\n", found, count);
    std::exit(1);
  }
  co_return secs;
}

}  // namespace

int main(int argc, char** argv) {
  quorva::common::types::ensure_utc();
  const int runs = argc > 1 ? std::atoi(argv[1]) : 20;
  std::string dir;
  if (argc > 2) {
    dir = argv[2];
  } else {
    std::string tmpl = "/var/tmp/quorva-syscall-bench-XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) return 1;
    dir = tmpl;
  }
  quorva::log::set_default_level(quorva::log::Level::warn);
  iso::initialize_v8();
  auto exec = quorva::runtime::init_executor();
  auto rt = quorva::runtime::ProdRuntime::make(exec);
  auto persistence =
      rt->block_on("main", quorva::sqlite::SqlitePersistence::open(dir + "/db.sqlite3", rt));
  std::optional<db::Database> database;
  database.emplace(
      rt->block_on("main", db::Database::load(persistence, rt, db::DatabaseOptions{})));
  rt->block_on("main", model::initialize_application_system_tables(*database));
  auto store = quorva::storage::LocalDirStorage::for_use_case(
      rt, dir + "/modules", quorva::storage::StorageUseCase::Modules);
  const std::vector<value::DeveloperDocumentId> ids = rt->block_on("main", insert_docs(*database));
  rt->block_on("main", push(*database, store, *rt));

  iso::Environments envs;
  envs.udf = iso::make_udf_environments();
  iso::IsolateConfig config{"ostrel", std::nullopt, iso::ConcurrencyLimiter::unlimited(rt), envs};
  std::optional<iso::IsolateClient> client;
  client.emplace(iso::IsolateClient::create(
      rt, 100, 1, iso::FunctionRunnerIsolateWorker(rt, std::move(config))));

  const auto id_list = [&](size_t n) {
    std::string out = "[";
    for (size_t i = 0; i < n; ++i) {
      out += fmt::format("{}\"{}\"", i ? "," : "", ids[i % ids.size()].encode());
    }
    return out + "]";
  };
  const std::string one_args = fmt::format(R"({{"ids":{}}})", id_list(kDocs));
  const std::string batch_args = fmt::format(R"({{"ids":{},"rounds":{},"size":{}}})",
                                             id_list(kRounds * kRoundSize), kRounds, kRoundSize);

  // A first run of each evaluates the module and leaves the context for the next.
  double one = 0, batched = 0, peer_one = 0, peer_batched = 0;
  for (int r = -1; r < runs; ++r) {
    const double a =
        rt->block_on("main", run_query(*database, *client, store, "oneByOne", one_args, kDocs));
    const double b = rt->block_on("main", direct_reads(*database, ids, kDocs));
    const double c = rt->block_on(
        "main", run_query(*database, *client, store, "batched", batch_args, kRounds * kRoundSize));
    const double d = rt->block_on("main", direct_reads(*database, ids, kRounds * kRoundSize));
    if (r < 0) continue;
    one += a;
    peer_one += b;
    batched += c;
    peer_batched += d;
  }
  client.reset();
  rt->block_on("main", database->shutdown());
  database.reset();
  persistence.reset();
  exec->shutdown();
  if (argc <= 2) std::filesystem::remove_all(dir);

  const double ours_one = kDocs * runs / one, peer_one_rate = kDocs * runs / peer_one;
  const double ours_batched = kRounds * kRoundSize * runs / batched;
  const double peer_batched_rate = kRounds * kRoundSize * runs / peer_batched;
  std::printf(
      "syscall get one by one: ours %.0f, peer %.0f, ratio %.3f (reads/s, higher is better)\n",
      ours_one, peer_one_rate, ours_one / peer_one_rate);
  std::printf(
      "syscall get 16 in Promise.all: ours %.0f, peer %.0f, ratio %.3f (reads/s, higher is "
      "better)\n",
      ours_batched, peer_batched_rate, ours_batched / peer_batched_rate);
  return 0;
}

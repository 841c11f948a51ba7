#include "local_backend/app_state.h"

// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "application/cache/query_cache.h"
#include "application/function_log/redaction.h"
#include "application/function_log/source_map_cache.h"
#include "authentication/application_auth.h"
#include "base/log/log.h"
#include "common/http/fetch/proxied_fetch_client.h"
#include "common/knobs/knobs.h"
#include "common/runtime/task_names.h"
#include "common/tracing/span.h"
#include "database/retention/retention.h"
#include "events/usage.h"
#include "file_storage/transactional_file_storage.h"
#include "function_runner/in_process_function_runner.h"
#include "http_client/cached_http_client.h"
#include "indexing/cache/index_cache.h"
#include "local_backend/beacon.h"
#include "local_backend/main_server.h"
#include "migrations_model/types.h"
#include "model/initialize.h"
#include "model/system_tables.h"
#include "node_executor/local.h"
#include "search/searcher/in_process.h"
#include "usage_limits/meter.h"
#include "usage_limits/notifier.h"
#include "usage_limits/recorder.h"

namespace quorva::local_backend {

namespace {

runtime::Future<void> shutdown_state(LocalAppState state) {
  std::optional<errors::Error> late;
  try {
    co_await runtime::with_timeout(*state.application.runtime(), "sync sessions closing",
                                   kSyncSessionsClosing, state.sync_sessions->all_closed());
  } catch (const errors::Error& e) {
    late.emplace(e);
  }
  if (late) {
    log::warn(kLogTarget, "Shutting down the application with {} sync session(s) still open",
              state.sync_sessions->open());
  }
  co_await state.application.shutdown();
}

// The region every local deployment reports.
constexpr std::string_view kRegionName = "local";

migrations_model::StorageTagInitializer storage_tag(const LocalConfig& config) {
  std::optional<std::string> local = config.storage_tag_initializer();
  if (!local) return migrations_model::StorageTagInitializer::s3();
  return migrations_model::StorageTagInitializer::local(*local);
}

runtime::Future<database::Database> load_database(common::persistence::PersistencePtr persistence,
                                                  runtime::RuntimePtr rt,
                                                  database::DatabaseOptions options) {
  auto span = common::tracing::Span::enter_with_local_parent("database::Database::load");
  database::Database db =
      co_await database::Database::load(std::move(persistence), std::move(rt), std::move(options));
  co_return db;
}

}  // namespace

runtime::Future<void> LocalAppState::shutdown() const { return shutdown_state(*this); }

namespace {

// Steps 10 to 20, over the loaded database.
runtime::Future<LocalAppState> assemble(
    runtime::RuntimePtr rt, LocalConfig config, common::persistence::PersistencePtr persistence,
    database::Database database, keybroker::KeyBroker key_broker,
    database::retention::DeletedTabletReceiver tablet_receiver,
    std::shared_ptr<events::usage::UsageEventLogger> usage_event_logger,
    ShutdownBroadcast shutdown_rx, runtime::ShutdownSignal fatal_error_signal,
    std::shared_ptr<search::SegmentTermMetadataFetcher> searcher) {
  const std::string instance_name = config.name();
  // 10, 11: the system tables, then where blobs are stored.
  co_await model::initialize_application_system_tables(database);
  migrations_model::StorageTagInitializer tag = storage_tag(config);
  application::ApplicationStorage storages = co_await application::Application::initialize_storage(
      rt, database, instance_name, std::move(tag));

  // 12: user files.
  const std::string origin = config.quorva_origin_url();
  const std::string site_origin = config.quorva_site_url();
  auto file_storage = std::make_shared<file_storage::TransactionalFileStorage>(
      rt, storages.files, file_storage::QuorvaOrigin{origin});

  // 13: Node actions: one local executor, whose process starts with the first request that needs
  // it, and one `NodeActions` over it.
  std::shared_ptr<node_executor::NodeActions> node_actions =
      node_executor::make_local_node_actions(
          rt, origin,
          node_executor::DeploymentMetadata{instance_name, std::string(kRegionName),
                                            common::types::DeploymentClass::S16});

  // 14, 15: the outbound clients, both through the egress proxy when one is set.
  if (!config.quorva_http_proxy) {
    log::warn(kLogTarget,
              "Running without a proxy in release mode -- UDF `fetch` requests are unrestricted!");
  }
  common::http::FetchClientPtr fetch_client = std::make_shared<common::http::ProxiedFetchClient>(
      config.quorva_http_proxy, instance_name, common::http::RedirectPolicy::none());
  auto cached_http_client = std::make_shared<http_client::CachedHttpClient>(
      rt, config.quorva_http_proxy, instance_name, common::http::RedirectPolicy{10});

  // 16: the function runner.
  function_runner::DeploymentMetadata runner_deployment{instance_name, std::nullopt};
  std::shared_ptr<function_runner::InProcessFunctionRunner> function_runner =
      function_runner::InProcessFunctionRunner::create(
          runner_deployment, key_broker.function_runner_keybroker(), origin, rt,
          database.latest_database_snapshot().persistence_reader(),
          function_runner::DeploymentStorage(storages.files, storages.modules), database,
          fetch_client);

  // 17: the smaller parts.
  auto usage_limit_notifier = std::make_shared<usage_limits::NoOpUsageLimitNotifier>();
  auto log_visibility =
      std::make_shared<application::function_log::RedactLogsToClient>(config.redact_logs_to_client);
  auto app_auth = std::make_shared<authentication::ApplicationAuth>(
      rt, key_broker, std::make_shared<authentication::NullAccessTokenAuth>());
  auto query_cache =
      std::make_shared<application::cache::QueryCache>(common::knobs::UDF_CACHE_MAX_SIZE.get());
  auto source_map_cache = std::make_shared<application::function_log::SourceMapCache>(rt);

  // 18: the application, which starts its background workers.
  application::ApplicationInputs inputs{
      .runtime = rt,
      .database = database,
      .file_storage = std::move(file_storage),
      .application_storage = std::move(storages),
      .usage_event_logger = std::move(usage_event_logger),
      .usage_limit_notifier = std::move(usage_limit_notifier),
      .key_broker = key_broker,
      .deployment_metadata =
          application::DeploymentMetadata{instance_name, std::string(kRegionName),
                                          common::types::DeploymentType::Dev},
      .function_runner = std::move(function_runner),
      .cloud_origin_url = origin,
      .site_url = site_origin,
      .local_log_sink_path = config.local_log_sink,
      .persistence = persistence,
      .searcher = searcher,
      .node_actions = std::move(node_actions),
      .source_map_cache = std::move(source_map_cache),
      .log_visibility = std::move(log_visibility),
      .app_auth = std::move(app_auth),
      .query_cache = std::move(query_cache),
      .table_cleanup_receiver = std::move(tablet_receiver),
      .cached_http_client = std::move(cached_http_client),
      .shutdown_signal = fatal_error_signal,
      .fetch_client = fetch_client,
  };
  application::Application application =
      co_await application::Application::create(std::move(inputs));

  // 19: the beacon, when it runs at all (a beacon service is configured and it is not switched
  // off).
  if (beacon_will_run(config)) {
    BeaconOptions beacon;
    beacon.base_url = *common::knobs::BEACON_BASE_URL;
    beacon.beacon_tag = config.beacon_tag;
    beacon.beacon_fields = config.beacon_fields;
    beacon.transport = http_beacon_transport(rt);
    rt->spawn_background(runtime::task_names::kBeaconWorker,
                         start_beacon(rt, database, std::move(beacon)));
  }

  co_return LocalAppState{
      .application = std::move(application),
      .origin = origin,
      .site_origin = site_origin,
      .instance_name = instance_name,
      .shutdown_rx = std::move(shutdown_rx),
  };
}

}  // namespace

runtime::Future<LocalAppState> make_app(runtime::RuntimePtr rt, LocalConfig config,
                                        common::persistence::PersistencePtr persistence,
                                        ShutdownBroadcast shutdown_rx,
                                        runtime::ShutdownSignal fatal_error_signal) {
  // 1-8: the parts the database load takes.
  keybroker::KeyBroker key_broker = config.key_broker();
  std::shared_ptr<search::searcher::InProcessSearcher> searcher = search::searcher::InProcessSearcher::make(rt);
  auto [tablet_sender, tablet_receiver] = database::retention::deleted_tablet_channel();
  std::shared_ptr<events::usage::UsageEventLogger> usage_event_logger =
      std::make_shared<events::usage::NoOpUsageEventLogger>();
  indexing::IndexCache index_cache(common::knobs::INDEX_CACHE_SIZE.get());
  const std::string instance_name = config.name();

  database::DatabaseOptions options;
  options.shutdown = fatal_error_signal;
  options.virtual_system_mapping = model::virtual_system_mapping();
  options.index_cache = index_cache.new_handle();
  options.instance_name = instance_name;
  options.deleted_tablet_sender = std::move(tablet_sender);
  options.document_deletion_limiter = database::retention::new_document_deletion_limiter(rt);
  options.searcher = searcher;
  options.vector_searcher = searcher;

  // 9: the database. A later step's failure shuts it down again before the error is returned, so
  // that nothing it started outlives the failed start.
  database::Database database = co_await load_database(persistence, rt, std::move(options));
  std::optional<LocalAppState> state;
  std::exception_ptr failure;
  try {
    LocalAppState assembled =
        co_await assemble(rt, std::move(config), persistence, database, std::move(key_broker),
                          std::move(tablet_receiver), std::move(usage_event_logger),
                          std::move(shutdown_rx), fatal_error_signal, searcher);
    state.emplace(std::move(assembled));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    try {
      co_await database.shutdown();
    } catch (const errors::Error& e) {
      log::warn(kLogTarget, "Shutting the database down after a failed start failed: {}",
                e.chain());
    }
    std::rethrow_exception(failure);
  }
  co_return std::move(*state);
}

}  // namespace quorva::local_backend

#pragma once
// A whole application over the runner fixture's database (SQLite or Postgres) and its real
// in-process function runner: local directory storages under the test directory, the deleted-
// tablet channel the application takes over, and the inputs of `Application::create` with no-op
// usage logging, no log sink, no source maps and no Node actions.
#include <memory>
#include <optional>
#include <string>

#include "application/application.h"
#include "file_storage/transactional_file_storage.h"
#include "function_runner/tests/function_runner_test_util.h"

namespace quorva::application::testing {

class ApplicationFixture : public function_runner::testing::RunnerFixture {
 protected:
  database::DatabaseOptions database_options() override {
    database::DatabaseOptions options = RunnerFixture::database_options();
    auto [sender, receiver] = database::retention::deleted_tablet_channel();
    options.deleted_tablet_sender = std::move(sender);
    deleted_tablets_.emplace(std::move(receiver));
    return options;
  }

  // Shuts down the application behind `api`, if any, and drops it. A failing shutdown is not
  // what the test checks.
  template <typename Api>
  void shut_down(std::shared_ptr<Api>& api) {
    if (api) {
      try {
        run(api->application().shutdown());
      } catch (const errors::Error&) {
      }
    }
    api.reset();
  }

  std::string storage_root() const { return dir_.path() + "/storage"; }
  ApplicationStorage storages() {
    return run(Application::initialize_storage(
        od_->rt, *od_->db, "quorva-test",
        migrations_model::StorageTagInitializer::local(storage_root())));
  }

  // Takes the deleted-tablet receiver (a later call needs a new one in `deleted_tablets_`).
  // Without `files`, the file storage has no blob store (uploads and downloads fail).
  ApplicationInputs inputs(
      ApplicationStorage storage,
      std::shared_ptr<file_storage::TransactionalFileStorage> files = nullptr) {
    if (!files) {
      files = std::make_shared<file_storage::TransactionalFileStorage>(
          file_storage::QuorvaOrigin{"http://127.0.0.1:3210"});
    }
    ApplicationInputs in{
        .runtime = od_->rt,
        .database = *od_->db,
        .file_storage = std::move(files),
        .application_storage = std::move(storage),
        .usage_event_logger = std::make_shared<events::usage::NoOpUsageEventLogger>(),
        .usage_limit_notifier = std::make_shared<usage_limits::NoOpUsageLimitNotifier>(),
        .key_broker = broker_,
        .deployment_metadata =
            DeploymentMetadata{"quorva-test", std::nullopt, common::types::DeploymentType::Dev},
        .function_runner = runner_,
        .cloud_origin_url = "http://127.0.0.1:3210",
        .site_url = "http://127.0.0.1:3211",
        .local_log_sink_path = std::nullopt,
        .persistence = od_->persistence,
        .searcher = nullptr,
        .node_actions = std::make_shared<node_executor::UnavailableNodeActions>(),
        .source_map_cache = nullptr,
        .log_visibility = std::make_shared<function_log::RedactLogsToClient>(false),
        .app_auth = std::make_shared<authentication::ApplicationAuth>(
            od_->rt, broker_, std::make_shared<authentication::NullAccessTokenAuth>()),
        .query_cache = std::make_shared<cache::QueryCache>(),
        .table_cleanup_receiver = std::move(*deleted_tablets_),
        .cached_http_client = std::make_shared<http_client::CachedHttpClient>(
            od_->rt, std::nullopt, "quorva-test", http_client::RedirectPolicy{}),
    };
    deleted_tablets_.reset();
    return in;
  }

  keybroker::KeyBroker broker_{"quorva-test", keybroker::Secret({})};
  std::optional<database::retention::DeletedTabletReceiver> deleted_tablets_;
};

}  // namespace quorva::application::testing

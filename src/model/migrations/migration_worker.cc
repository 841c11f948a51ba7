#include "model/migrations/migration_worker.h"

// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>

#include <boost/system/system_error.hpp>
#include <optional>

#include "base/error/error.h"
#include "base/log/log.h"
#include "common/errors/report.h"
#include "common/identity/identity.h"
#include "database/transaction.h"
#include "metrics/lazy.h"
#include "metrics/reporting.h"
#include "migrations_model/database_globals.h"
#include "migrations_model/migrations.h"
#include "sync_types/backoff.h"

namespace quorva::model::migrations {

namespace {

constexpr std::string_view kLogTarget = "model::migrations";

using migrations_model::DB_METADATA_VERSION;

inline constinit metrics::Lazy<metrics::Counter> MIGRATION_WORKER_FAILED_TOTAL{[] {
  return metrics::register_counter("migration_worker_failed_total",
                                   "Number of times a migration worker failed");
}};

}  // namespace

void log_migration_worker_failed() { metrics::log_counter(*MIGRATION_WORKER_FAILED_TOTAL, 1); }

runtime::Future<void> MigrationWorker::go(MigrationWorker worker) {
  sync_types::Backoff backoff(sync_types::Duration::from_secs(60),
                              sync_types::Duration::from_secs(3600));
  for (;;) {
    log::info(kLogTarget, "Attempting migration");
    std::optional<errors::Error> failure;
    try {
      co_await worker.attempt();
    } catch (const boost::system::system_error&) {
      throw;  // the task is being stopped
    } catch (...) {
      failure.emplace(errors::current_exception_as_error());
    }
    if (!failure.has_value()) {
      log::info(kLogTarget, "Migration complete");
      co_return;
    }
    log_migration_worker_failed();
    sync_types::Duration delay;
    {
      auto rng = worker.runtime_->rng();
      delay = backoff.fail(*rng);
    }
    log::error(kLogTarget, "Migration worker failed, sleeping {}", delay.debug_string());
    co_await errors::report_error(*failure);
    co_await worker.runtime_->wait(delay.to_chrono());
  }
}

runtime::Future<void> MigrationWorker::attempt() {
  for (;;) {
    migrations_model::MigrationExecutor executor(database_, runtime_);
    int64_t version = 0;
    {
      database::Transaction tx = co_await database_.begin(common::identity::Identity::system());
      version = (co_await migrations_model::DatabaseGlobalsModel(tx).database_globals())->version;
    }
    if (version <= 0) {
      throw errors::Error(
          fmt::format("Persisted db metadata version {} is not a valid version", version));
    }
    if (version == DB_METADATA_VERSION) {
      log::info(kLogTarget, "db metadata version up to date at {}", DB_METADATA_VERSION);
      co_return;
    }
    if (version > DB_METADATA_VERSION) {
      log::warn(kLogTarget, "persisted db metadata version is ahead at {}, this binary is at {}",
                version, DB_METADATA_VERSION);
      co_return;
    }
    const int64_t target = version + 1;
    log::info(kLogTarget, "Migrating to {}", target);
    co_await executor.perform_migration(target);
    if (after_step_for_test) co_await after_step_for_test(target);

    database::Transaction tx = co_await database_.begin(common::identity::Identity::system());
    migrations_model::DatabaseGlobalsModel model(tx);
    migrations_model::ParsedDatabaseGlobals globals = co_await model.database_globals();
    if (globals->version != version) {
      throw errors::Error(
          fmt::format("Persisted version changed while performing a migration: Expected {}. Got {}",
                      version, globals->version));
    }
    co_await model.replace_database_globals(
        std::move(globals).map([&](migrations_model::DatabaseGlobals g) {
          g.version = target;
          return g;
        }));
    (void)co_await database_.commit_with_write_source(std::move(tx), "migrate_persisted_version");
    log::info(kLogTarget, "Migrated {}", target);
  }
}

}  // namespace quorva::model::migrations

#include "migrations_model/database_globals.h"

// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>

#include "base/error/error.h"
#include "base/log/log.h"
#include "common/tracing/span.h"
#include "database/bootstrap_model/system_metadata.h"
#include "database/system_query/system_query.h"
#include "database/transaction.h"

namespace quorva::migrations_model {

namespace {

constexpr std::string_view kLogTarget = "migrations_model::database_globals";

std::string new_uuid_text(database::Transaction& tx) {
  return runtime::format_uuid(tx.runtime()->new_uuid_v4());
}

}  // namespace

value::TableName DatabaseGlobalsTable::table_name() {
  static const value::TableName name = [] {
    try {
      return value::TableName::from_str("_db");
    } catch (const errors::Error& e) {
      std::fprintf(stderr, "Invalid built-in table name _db: %s\n", e.chain().c_str());
      std::abort();
    }
  }();
  return name;
}

runtime::Future<ParsedDatabaseGlobals> DatabaseGlobalsModel::database_globals() {
  auto span = common::tracing::Span::enter_with_local_parent(
      "migrations_model::database_globals::DatabaseGlobalsModel::database_globals");
  database::SystemQuery<DatabaseGlobalsTable> query =
      database::query_system(tx_, value::TableNamespace::global(),
                             database::SystemIndex<DatabaseGlobalsTable>::by_id())
          .build();
  database::SystemQueryCore::RawPage page = co_await query.core_mut().next_page(2);
  if (page.rows.size() > 1) throw errors::Error("Received more than one value for query");
  if (page.rows.empty()) throw errors::Error("Database globals were not found??");
  co_return *database::parse_system_row<DatabaseGlobalsTable>(page.rows.front());
}

runtime::Future<void> DatabaseGlobalsModel::initialize() {
  auto span = common::tracing::Span::enter_with_local_parent(
      "migrations_model::database_globals::DatabaseGlobalsModel::initialize");
  DatabaseGlobals globals{DB_METADATA_VERSION, new_uuid_text(tx_), std::nullopt};
  (void)co_await database::bootstrap_model::SystemMetadataModel(tx_,
                                                                value::TableNamespace::global())
      .insert(DatabaseGlobalsTable::table_name(), globals.to_object());
}

runtime::Future<StorageType> DatabaseGlobalsModel::initialize_storage_tag(
    StorageTagInitializer initializer, std::string instance_name) {
  auto span = common::tracing::Span::enter_with_local_parent(
      "migrations_model::database_globals::DatabaseGlobalsModel::initialize_storage_tag");
  ParsedDatabaseGlobals row = co_await database_globals();
  const std::optional<StorageType>& recorded = row->storage_type;
  auto mismatch = [&]() {
    return errors::Error(
        fmt::format("Database was initialized with {}, but backend started up with {}.",
                    optional_storage_type_debug(recorded), initializer.debug_string()));
  };
  std::optional<StorageType> write;
  StorageType result;
  if (std::holds_alternative<StorageTagInitializer::S3>(initializer.v)) {
    if (!recorded.has_value()) {
      write = StorageType::s3(fmt::format("{}-{}/", instance_name, new_uuid_text(tx_)));
    } else if (const auto* s3 = std::get_if<StorageType::S3>(&recorded->v)) {
      if (!s3->s3_prefix.starts_with(instance_name + "-")) {
        throw errors::Error(
            fmt::format("Cannot use s3 storage path {} with {}", s3->s3_prefix, instance_name));
      }
      result = *recorded;
    } else {
      throw mismatch();
    }
  } else {
    std::string dir = path_text_lossy(std::get<StorageTagInitializer::Local>(initializer.v).dir);
    if (!recorded.has_value()) {
      write = StorageType::local(std::move(dir));
    } else if (const auto* local = std::get_if<StorageType::Local>(&recorded->v)) {
      if (local->dir == dir) {
        result = *recorded;
      } else {
        log::info(kLogTarget, "Switching storage tag from local dir {} to {}", local->dir, dir);
        write = StorageType::local(std::move(dir));
      }
    } else {
      throw mismatch();
    }
  }
  if (write.has_value()) {
    result = *write;
    ParsedDatabaseGlobals updated = std::move(row).map([&](DatabaseGlobals g) {
      g.storage_type = *write;
      return g;
    });
    co_await replace_database_globals(std::move(updated));
  }
  co_return result;
}

runtime::Future<void> DatabaseGlobalsModel::replace_database_globals(
    ParsedDatabaseGlobals globals) {
  auto span = common::tracing::Span::enter_with_local_parent(
      "migrations_model::database_globals::DatabaseGlobalsModel::replace_database_globals");
  value::QuorvaObject object = globals->to_object();
  (void)co_await database::bootstrap_model::SystemMetadataModel(tx_,
                                                                value::TableNamespace::global())
      .replace(globals.id(), std::move(object));
}

}  // namespace quorva::migrations_model

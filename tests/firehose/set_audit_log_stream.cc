// For the end-to-end tests: names a Firehose delivery stream in a deployment's audit log
// configuration (the one `_audit_log_config` row), as a hosting platform would, in a database
// that the server has initialized and is not running on.
//
//   set_audit_log_stream <instance name> <stream> sqlite <path>
//   set_audit_log_stream <instance name> <stream> postgres <cluster URL without a database>
#include <iostream>
#include <string>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "database/bootstrap_model/system_metadata.h"
#include "database/database.h"
#include "db_connection/db_connection.h"
#include "model/deployment_audit_log/audit_log_config.h"
#include "model/deployment_audit_log/deployment_audit_log.h"
#include "model/system_tables.h"
#include "runtime/prod.h"

namespace {

using namespace quorva;

runtime::Future<void> set_stream(runtime::RuntimePtr rt, db_connection::DatabaseSetting setting,
                                 std::string stream) {
  common::persistence::PersistencePtr persistence = co_await db_connection::connect_persistence(
      std::move(setting), rt, runtime::ShutdownSignal::empty());
  database::DatabaseOptions options;
  options.virtual_system_mapping = model::virtual_system_mapping();
  database::Database db = co_await database::Database::load(persistence, rt, std::move(options));
  database::Transaction tx = co_await db.begin_system();
  model::deployment_audit_log::AuditLogConfigModel model(tx);
  const model::deployment_audit_log::AuditLogConfig config{stream};
  database::bootstrap_model::SystemMetadataModel system(tx, value::TableNamespace::global());
  if (auto existing = co_await model.get()) {
    (void)co_await system.replace((*existing)->id(), config.to_object());
  } else {
    (void)co_await system.insert(model::deployment_audit_log::AuditLogConfigTable::table_name(),
                                 config.to_object());
  }
  const char* source = "set_audit_log_stream";  // g++ 12 cannot pass a literal into co_await
  (void)co_await db.commit_with_write_source(std::move(tx), source);
  co_await db.shutdown();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::cerr << "usage: " << argv[0] << " <instance name> <stream> sqlite|postgres <location>\n";
    return 2;
  }
  const std::string kind = argv[3];
  if (kind != "sqlite" && kind != "postgres") {
    std::cerr << "not a database kind: " << kind << "\n";
    return 2;
  }
  db_connection::DatabaseSetting setting{
      kind == "sqlite" ? clusters::DbDriverTag::sqlite() : clusters::DbDriverTag::postgres(),
      argv[4], argv[1], /*require_ssl=*/false};
  std::shared_ptr<runtime::Executor> executor = runtime::init_executor();
  int status = 0;
  {
    auto rt = runtime::ProdRuntime::make(executor);
    try {
      rt->block_on("set_audit_log_stream", set_stream(rt, std::move(setting), argv[2]));
    } catch (const errors::Error& e) {
      std::cerr << e.chain() << "\n";
      status = 1;
    }
  }
  // Whatever the database left running ends with the executor.
  executor->shutdown();
  return status;
}

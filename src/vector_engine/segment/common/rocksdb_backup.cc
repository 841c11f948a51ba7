#include "vector_engine/segment/common/rocksdb_backup.h"

#include <rocksdb/env.h>
#include <rocksdb/utilities/backup_engine.h>

#include <system_error>

#include "vector_engine/segment/common/operation_error.h"

namespace quorva::segment::rocksdb_backup {

namespace {

std::string quoted(const std::filesystem::path& p) { return "\"" + p.string() + "\""; }

std::unique_ptr<rocksdb::BackupEngine> backup_engine(const std::filesystem::path& path) {
  rocksdb::BackupEngineOptions options(path.string());
  rocksdb::Env* env = rocksdb::Env::Default();
  if (env == nullptr) {
    throw OperationError::service_error(
        "failed to create RocksDB backup engine environment: no environment");
  }
  rocksdb::BackupEngine* raw = nullptr;
  const rocksdb::IOStatus s = rocksdb::BackupEngine::Open(options, env, &raw);
  if (!s.ok()) {
    throw OperationError::service_error("failed to open RocksDB backup engine " + quoted(path) +
                                        ": " + s.ToString());
  }
  return std::unique_ptr<rocksdb::BackupEngine>(raw);
}

}  // namespace

void create(const DbHandle& db, const std::filesystem::path& backup_path) {
  std::error_code ec;
  if (!std::filesystem::exists(backup_path, ec)) {
    std::filesystem::create_directories(backup_path, ec);
    if (ec) {
      throw OperationError::service_error("failed to create RocksDB backup directory " +
                                          quoted(backup_path) + ": " + ec.message());
    }
  } else if (!std::filesystem::is_directory(backup_path, ec)) {
    throw OperationError::service_error("RocksDB backup path " + quoted(backup_path) +
                                        " is not a directory");
  } else {
    std::filesystem::directory_iterator it(backup_path, ec);
    if (ec) {
      throw OperationError::service_error("failed to read RocksDB backup directory " +
                                          quoted(backup_path) + ": " + ec.message());
    }
    if (it != std::filesystem::directory_iterator()) {
      throw OperationError::service_error("RockDB backup directory " + quoted(backup_path) +
                                          " already exists and is not empty");
    }
  }
  auto engine = backup_engine(backup_path);
  rocksdb::CreateBackupOptions options;
  options.flush_before_backup = false;
  std::shared_lock lock(db->lock());
  const rocksdb::IOStatus s = engine->CreateNewBackup(options, db->db());
  if (!s.ok())
    throw OperationError::service_error("failed to create RocksDB backup: " + s.ToString());
}

void restore(const std::filesystem::path& backup_path, const std::filesystem::path& restore_path) {
  auto engine = backup_engine(backup_path);
  const rocksdb::IOStatus s = engine->RestoreDBFromLatestBackup(
      rocksdb::RestoreOptions(), restore_path.string(), restore_path.string());
  if (!s.ok())
    throw OperationError::service_error("failed to restore RocksDB backup: " + s.ToString());
}

}  // namespace quorva::segment::rocksdb_backup

#pragma once
// Backups of a segment database through RocksDB's backup engine, for segment snapshots.
#include <filesystem>

#include "vector_engine/segment/common/rocksdb_wrapper.h"

namespace quorva::segment::rocksdb_backup {

// Creates `backup_path` (with missing parents) when it does not exist; refuses a path that is not
// a directory or is not empty; then writes a new backup of the database without flushing its
// memtables first. Throws ServiceErrors.
void create(const DbHandle& db, const std::filesystem::path& backup_path);
// Restores the latest backup of `backup_path` into `restore_path` (database and log directory).
void restore(const std::filesystem::path& backup_path, const std::filesystem::path& restore_path);

}  // namespace quorva::segment::rocksdb_backup

#pragma once
// The segment's RocksDB database: its options, opening with column families, the wrapper through
// which every component reads and writes one column family, the variant that holds deletions back
// until the next flush, and iteration over a column family.
//
// One database is shared by the components of a segment through a reference-counted handle
// around a reader-writer lock: reads, writes, flushes and iteration take it shared, creating or
// dropping a column family takes it exclusive. Failures are ServiceErrors with RocksDB's text.
#include <rocksdb/db.h>
#include <rocksdb/options.h>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "vector_engine/segment/common/flusher.h"

namespace quorva::segment {

inline constexpr std::string_view kDbPayloadCf = "payload";
inline constexpr std::string_view kDbMappingCf = "mapping";
inline constexpr std::string_view kDbVersionsCf = "version";
inline constexpr std::string_view kDbDefaultCf = "default";

// An open database and its column family handles. Everything but the lock is touched only under
// the lock: shared for use, exclusive for creating and dropping column families.
class Database {
 public:
  Database(std::unique_ptr<rocksdb::DB> db, std::vector<rocksdb::ColumnFamilyHandle*> handles);
  Database(const Database&) = delete;
  ~Database();

  std::shared_mutex& lock() const { return lock_; }
  rocksdb::DB* db() const { return db_.get(); }
  // Null when the family does not exist. Caller holds the lock.
  rocksdb::ColumnFamilyHandle* cf(std::string_view name) const;
  // Caller holds the lock exclusively.
  void create_cf(const std::string& name);
  void drop_cf(const std::string& name);

 private:
  mutable std::shared_mutex lock_;
  std::unique_ptr<rocksdb::DB> db_;
  std::map<std::string, rocksdb::ColumnFamilyHandle*, std::less<>> handles_;
};

using DbHandle = std::shared_ptr<Database>;

// The options of the database and of every column family made here.
rocksdb::Options db_options();

// Whether "CURRENT" exists in the directory.
bool check_db_exists(const std::filesystem::path& path);
// Opens (creating when missing) with "payload", "mapping", "version", "default" and then `names`.
// Throws RocksDbError (RocksDB's text) on failure.
DbHandle open_db(const std::filesystem::path& path, const std::vector<std::string>& names);
// Opens with exactly the column families the database has (none but the default one for a new
// database), each with RocksDB's default column family options.
DbHandle open_db_with_existing_cf(const std::filesystem::path& path);
// The same, read-only; an existing log file does not fail the opening.
DbHandle open_db_read_only_with_existing_cf(const std::filesystem::path& path);

// RocksDB's own error text, from the open routines.
class RocksDbError : public std::exception {
 public:
  explicit RocksDbError(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& message() const { return message_; }

 private:
  std::string message_;
};

class DatabaseColumnWrapper {
 public:
  DatabaseColumnWrapper(DbHandle db, std::string column_name)
      : db_(std::move(db)), column_name_(std::move(column_name)) {}

  // The stored value; a missing key is the ServiceError "RocksDB get_cf error: key not found".
  std::string get(std::string_view key) const;
  // Like get, but none for a missing key.
  std::optional<std::string> get_opt(std::string_view key) const;
  // Sync off, write-ahead log off.
  void put(std::string_view key, std::string_view value) const;
  // Default write options; removing a missing key succeeds.
  void remove(std::string_view key) const;
  // Flushes the column family's memtable (waiting for it); a family gone by then is logged and
  // ignored.
  Flusher flusher() const;
  bool has_column_family() const;
  void create_column_family_if_not_exists() const;
  void remove_column_family() const;

  const DbHandle& database() const { return db_; }
  const std::string& column_name() const { return column_name_; }

 private:
  DbHandle db_;
  std::string column_name_;
};

// Deletions wait in memory until the next flush routine is taken. A key is either pending
// deletion or was last written, never both.
class DatabaseColumnScheduledDeleteWrapper {
 public:
  explicit DatabaseColumnScheduledDeleteWrapper(DatabaseColumnWrapper inner)
      : inner_(std::move(inner)), pending_(std::make_shared<Pending>()) {}

  void put(std::string_view key, std::string_view value) const;
  void remove(std::string_view key) const;
  // Takes the pending deletions; the routine deletes them (stopping at the first failure) and
  // then flushes the column family.
  Flusher flusher() const;
  const DatabaseColumnWrapper& inner() const { return inner_; }
  size_t pending_deletions() const;

 private:
  struct Pending {
    std::mutex mutex;
    std::unordered_set<std::string> keys;
  };
  DatabaseColumnWrapper inner_;
  std::shared_ptr<Pending> pending_;
};

// Iterates one column family in key order, holding the database lock shared for its whole life.
class DatabaseColumnIterator {
 public:
  DatabaseColumnIterator(const DbHandle& db, std::string_view column_name);
  // The next (key, value), or none once exhausted.
  std::optional<std::pair<std::string, std::string>> next();

 private:
  DbHandle db_;
  std::shared_lock<std::shared_mutex> lock_;
  std::unique_ptr<rocksdb::Iterator> it_;
};

}  // namespace quorva::segment

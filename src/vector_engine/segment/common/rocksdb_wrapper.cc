#include "vector_engine/segment/common/rocksdb_wrapper.h"

#include <system_error>

#include "base/log/log.h"
#include "vector_engine/segment/common/operation_error.h"

namespace quorva::segment {

namespace {

[[noreturn]] void missing_cf(std::string_view name) {
  throw OperationError::service_error("RocksDB cf_handle error: Cannot find column family " +
                                      std::string(name));
}

DbHandle open_with(const std::filesystem::path& path,
                   std::vector<rocksdb::ColumnFamilyDescriptor> cfs, bool read_only) {
  const rocksdb::Options options = db_options();
  bool has_default = false;
  for (const auto& cf : cfs)
    has_default = has_default || cf.name == rocksdb::kDefaultColumnFamilyName;
  if (!has_default) {
    cfs.emplace_back(rocksdb::kDefaultColumnFamilyName, rocksdb::ColumnFamilyOptions());
  }
  std::vector<rocksdb::ColumnFamilyHandle*> handles;
  rocksdb::DB* raw = nullptr;
  const rocksdb::Status s =
      read_only
          ? rocksdb::DB::OpenForReadOnly(rocksdb::DBOptions(options), path.string(), cfs, &handles,
                                         &raw, false)
          : rocksdb::DB::Open(rocksdb::DBOptions(options), path.string(), cfs, &handles, &raw);
  if (!s.ok()) throw RocksDbError(s.ToString());
  return std::make_shared<Database>(std::unique_ptr<rocksdb::DB>(raw), std::move(handles));
}

std::vector<rocksdb::ColumnFamilyDescriptor> existing_cfs(const std::filesystem::path& path) {
  std::vector<rocksdb::ColumnFamilyDescriptor> cfs;
  if (!check_db_exists(path)) return cfs;
  std::vector<std::string> names;
  const rocksdb::Status s =
      rocksdb::DB::ListColumnFamilies(rocksdb::DBOptions(db_options()), path.string(), &names);
  if (!s.ok()) throw RocksDbError(s.ToString());
  for (auto& n : names) cfs.emplace_back(n, rocksdb::ColumnFamilyOptions());
  return cfs;
}

}  // namespace

Database::Database(std::unique_ptr<rocksdb::DB> db,
                   std::vector<rocksdb::ColumnFamilyHandle*> handles)
    : db_(std::move(db)) {
  for (auto* h : handles) handles_.emplace(h->GetName(), h);
}

Database::~Database() {
  for (auto& [name, h] : handles_) db_->DestroyColumnFamilyHandle(h);
  handles_.clear();
  if (db_) db_->Close().PermitUncheckedError();
}

rocksdb::ColumnFamilyHandle* Database::cf(std::string_view name) const {
  auto it = handles_.find(name);
  return it == handles_.end() ? nullptr : it->second;
}

void Database::create_cf(const std::string& name) {
  rocksdb::ColumnFamilyHandle* h = nullptr;
  const rocksdb::Status s =
      db_->CreateColumnFamily(rocksdb::ColumnFamilyOptions(db_options()), name, &h);
  if (!s.ok()) throw OperationError::service_error("RocksDB create_cf error: " + s.ToString());
  handles_.emplace(name, h);
}

void Database::drop_cf(const std::string& name) {
  auto it = handles_.find(name);
  if (it == handles_.end()) return;
  const rocksdb::Status s = db_->DropColumnFamily(it->second);
  if (!s.ok()) throw OperationError::service_error("RocksDB drop_cf error: " + s.ToString());
  db_->DestroyColumnFamilyHandle(it->second);
  handles_.erase(it);
}

rocksdb::Options db_options() {
  rocksdb::Options o;
  o.write_buffer_size = 10 * 1024 * 1024;
  o.create_if_missing = true;
  o.info_log_level = rocksdb::InfoLogLevel::ERROR_LEVEL;
  o.recycle_log_file_num = 1;
  o.keep_log_file_num = 1;
  o.max_log_file_size = 1024 * 1024;
  o.delete_obsolete_files_period_micros = 180000000;
  o.create_missing_column_families = true;
  o.max_open_files = 256;
  o.wal_recovery_mode = rocksdb::WALRecoveryMode::kTolerateCorruptedTailRecords;
  return o;
}

bool check_db_exists(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::status(path / "CURRENT", ec));
}

DbHandle open_db(const std::filesystem::path& path, const std::vector<std::string>& names) {
  std::vector<rocksdb::ColumnFamilyDescriptor> cfs;
  const rocksdb::ColumnFamilyOptions cf_options(db_options());
  for (std::string_view fixed : {kDbPayloadCf, kDbMappingCf, kDbVersionsCf, kDbDefaultCf}) {
    cfs.emplace_back(std::string(fixed), cf_options);
  }
  for (const auto& n : names) {
    bool seen = false;
    for (const auto& cf : cfs) seen = seen || cf.name == n;
    if (!seen) cfs.emplace_back(n, cf_options);
  }
  return open_with(path, std::move(cfs), false);
}

DbHandle open_db_with_existing_cf(const std::filesystem::path& path) {
  return open_with(path, existing_cfs(path), false);
}

DbHandle open_db_read_only_with_existing_cf(const std::filesystem::path& path) {
  return open_with(path, existing_cfs(path), true);
}

std::string DatabaseColumnWrapper::get(std::string_view key) const {
  auto v = get_opt(key);
  if (!v) throw OperationError::service_error("RocksDB get_cf error: key not found");
  return std::move(*v);
}

std::optional<std::string> DatabaseColumnWrapper::get_opt(std::string_view key) const {
  std::shared_lock lock(db_->lock());
  auto* cf = db_->cf(column_name_);
  if (cf == nullptr) missing_cf(column_name_);
  std::string value;
  const rocksdb::Status s =
      db_->db()->Get(rocksdb::ReadOptions(), cf, rocksdb::Slice(key.data(), key.size()), &value);
  if (s.IsNotFound()) return std::nullopt;
  if (!s.ok()) throw OperationError::service_error("RocksDB get_cf error: " + s.ToString());
  return value;
}

void DatabaseColumnWrapper::put(std::string_view key, std::string_view value) const {
  std::shared_lock lock(db_->lock());
  auto* cf = db_->cf(column_name_);
  if (cf == nullptr) missing_cf(column_name_);
  rocksdb::WriteOptions options;
  options.sync = false;
  options.disableWAL = true;
  const rocksdb::Status s = db_->db()->Put(options, cf, rocksdb::Slice(key.data(), key.size()),
                                           rocksdb::Slice(value.data(), value.size()));
  if (!s.ok()) throw OperationError::service_error("RocksDB put_cf error: " + s.ToString());
}

void DatabaseColumnWrapper::remove(std::string_view key) const {
  std::shared_lock lock(db_->lock());
  auto* cf = db_->cf(column_name_);
  if (cf == nullptr) missing_cf(column_name_);
  const rocksdb::Status s =
      db_->db()->Delete(rocksdb::WriteOptions(), cf, rocksdb::Slice(key.data(), key.size()));
  if (!s.ok()) throw OperationError::service_error("RocksDB delete_cf error: " + s.ToString());
}

Flusher DatabaseColumnWrapper::flusher() const {
  return [copy = *this] {
    std::shared_lock lock(copy.db_->lock());
    auto* cf = copy.db_->cf(copy.column_name_);
    if (cf == nullptr) {
      log::warn("segment::common::rocksdb_wrapper",
                "Flush: RocksDB cf_handle error: Cannot find column family {}. Ignoring",
                copy.column_name_);
      return;
    }
    const rocksdb::Status s = copy.db_->db()->Flush(rocksdb::FlushOptions(), cf);
    if (!s.ok()) throw OperationError::service_error("RocksDB flush_cf error: " + s.ToString());
  };
}

bool DatabaseColumnWrapper::has_column_family() const {
  std::shared_lock lock(db_->lock());
  return db_->cf(column_name_) != nullptr;
}

void DatabaseColumnWrapper::create_column_family_if_not_exists() const {
  std::unique_lock lock(db_->lock());
  if (db_->cf(column_name_) == nullptr) db_->create_cf(column_name_);
}

void DatabaseColumnWrapper::remove_column_family() const {
  std::unique_lock lock(db_->lock());
  db_->drop_cf(column_name_);
}

void DatabaseColumnScheduledDeleteWrapper::put(std::string_view key, std::string_view value) const {
  {
    std::lock_guard lock(pending_->mutex);
    pending_->keys.erase(std::string(key));
  }
  inner_.put(key, value);
}

void DatabaseColumnScheduledDeleteWrapper::remove(std::string_view key) const {
  std::lock_guard lock(pending_->mutex);
  pending_->keys.insert(std::string(key));
}

size_t DatabaseColumnScheduledDeleteWrapper::pending_deletions() const {
  std::lock_guard lock(pending_->mutex);
  return pending_->keys.size();
}

Flusher DatabaseColumnScheduledDeleteWrapper::flusher() const {
  std::unordered_set<std::string> keys;
  {
    std::lock_guard lock(pending_->mutex);
    keys.swap(pending_->keys);
  }
  return [keys = std::move(keys), inner = inner_] {
    for (const auto& k : keys) inner.remove(k);
    inner.flusher()();
  };
}

DatabaseColumnIterator::DatabaseColumnIterator(const DbHandle& db, std::string_view column_name)
    : db_(db), lock_(db->lock()) {
  auto* cf = db_->cf(column_name);
  if (cf == nullptr) missing_cf(column_name);
  it_.reset(db_->db()->NewIterator(rocksdb::ReadOptions(), cf));
  it_->SeekToFirst();
}

std::optional<std::pair<std::string, std::string>> DatabaseColumnIterator::next() {
  if (!it_->Valid()) return std::nullopt;
  std::pair<std::string, std::string> kv{it_->key().ToString(), it_->value().ToString()};
  it_->Next();
  return kv;
}

}  // namespace quorva::segment

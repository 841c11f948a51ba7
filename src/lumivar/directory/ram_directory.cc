#include "lumivar/directory/ram_directory.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <set>

#include "lumivar/error/lumivar_error.h"

namespace quorva::lumivar {

struct RamDirectory::Inner {
  mutable std::mutex mu;
  std::map<std::string, OwnedBytes> files;
  std::condition_variable lock_released;
  std::set<std::string> held_locks;
  WatchCallbackList watchers;
};

namespace {

class RamWriter final : public TerminatingWrite {
 public:
  RamWriter(std::shared_ptr<RamDirectory::Inner> inner, std::string path)
      : inner_(std::move(inner)), path_(std::move(path)) {}
  void write_all(const uint8_t* data, size_t len) override {
    buf_.insert(buf_.end(), data, data + len);
  }
  void flush() override {
    std::lock_guard lock(inner_->mu);
    inner_->files[path_] = OwnedBytes(buf_);
  }
  void terminate_ref() override { flush(); }
  using Write::write_all;

 private:
  std::shared_ptr<RamDirectory::Inner> inner_;
  std::string path_;
  std::vector<uint8_t> buf_;
};

}  // namespace

RamDirectory::RamDirectory() : inner_(std::make_shared<Inner>()) {}

std::shared_ptr<const FileHandle> RamDirectory::get_file_handle(const std::string& path) const {
  std::lock_guard lock(inner_->mu);
  auto it = inner_->files.find(path);
  if (it == inner_->files.end()) throw errors::Error(OpenReadError::file_does_not_exist(path));
  return std::make_shared<const OwnedBytesHandle>(it->second);
}

void RamDirectory::delete_file(const std::string& path) {
  std::lock_guard lock(inner_->mu);
  if (inner_->files.erase(path) == 0) throw errors::Error(DeleteError::file_does_not_exist(path));
}

bool RamDirectory::exists(const std::string& path) const {
  std::lock_guard lock(inner_->mu);
  return inner_->files.count(path) > 0;
}

WritePtr RamDirectory::open_write(const std::string& path) {
  std::lock_guard lock(inner_->mu);
  if (inner_->files.count(path)) throw errors::Error(OpenWriteError::file_already_exists(path));
  inner_->files[path] = OwnedBytes::empty();
  return std::make_unique<BufWriter>(std::make_unique<RamWriter>(inner_, path));
}

std::vector<uint8_t> RamDirectory::atomic_read(const std::string& path) const {
  std::lock_guard lock(inner_->mu);
  auto it = inner_->files.find(path);
  if (it == inner_->files.end()) throw errors::Error(OpenReadError::file_does_not_exist(path));
  return std::vector<uint8_t>(it->second.data(), it->second.data() + it->second.len());
}

void RamDirectory::atomic_write(const std::string& path, const std::vector<uint8_t>& bytes) {
  {
    std::lock_guard lock(inner_->mu);
    inner_->files[path] = OwnedBytes(bytes);
  }
  if (path == "meta.json") inner_->watchers.broadcast().wait();
}

namespace {
class RamLock final : public DirectoryLock {
 public:
  RamLock(std::shared_ptr<RamDirectory::Inner> inner, std::string path)
      : inner_(std::move(inner)), path_(std::move(path)) {}
  ~RamLock() override;

 private:
  std::shared_ptr<RamDirectory::Inner> inner_;
  std::string path_;
};
}  // namespace

RamLock::~RamLock() {
  {
    std::lock_guard lock(inner_->mu);
    inner_->held_locks.erase(path_);
  }
  inner_->lock_released.notify_all();
}

std::unique_ptr<DirectoryLock> RamDirectory::acquire_lock(const Lock& l) {
  std::unique_lock lock(inner_->mu);
  if (!l.is_blocking && inner_->held_locks.count(l.filepath))
    throw errors::Error(LockError::lock_busy());
  inner_->lock_released.wait(lock, [&] { return inner_->held_locks.count(l.filepath) == 0; });
  inner_->held_locks.insert(l.filepath);
  return std::make_unique<RamLock>(inner_, l.filepath);
}

WatchHandle RamDirectory::watch(WatchCallback callback) {
  return inner_->watchers.subscribe(std::move(callback));
}

uint64_t RamDirectory::total_mem_usage() const {
  std::lock_guard lock(inner_->mu);
  uint64_t n = 0;
  for (const auto& [p, b] : inner_->files) n += b.len();
  return n;
}

}  // namespace quorva::lumivar

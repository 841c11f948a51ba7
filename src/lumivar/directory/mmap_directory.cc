#include "lumivar/directory/mmap_directory.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <unordered_map>

#include "base/log/log.h"
#include "base/text/quote.h"
#include "lumivar/common/random_bits.h"
#include "lumivar/error/lumivar_error.h"

namespace quorva::lumivar {

namespace {

constexpr const char* kLogTarget = "lumivar::directory::mmap_directory";

// One mapped file; unmapped with its last reference.
struct MmapArc {
  MmapArc(void* a, size_t l) : addr(a), len(l) {}
  MmapArc(const MmapArc&) = delete;
  MmapArc& operator=(const MmapArc&) = delete;
  ~MmapArc() { ::munmap(addr, len); }
  void* addr;
  size_t len;
};

class FdCloser {
 public:
  explicit FdCloser(int fd) : fd_(fd) {}
  ~FdCloser() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

void write_fully(int fd, const uint8_t* data, size_t len) {
  while (len > 0) {
    const ssize_t n = ::write(fd, data, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_errno(errno);
    }
    if (n == 0) throw_io(IoErrorKind::kWriteZero, "failed to write whole buffer");
    data += n;
    len -= static_cast<size_t>(n);
  }
}

// A file written sequentially; terminating it syncs it to stable storage.
class SafeFileWriter final : public TerminatingWrite {
 public:
  explicit SafeFileWriter(int fd) : fd_(fd) {}
  ~SafeFileWriter() override {
    if (fd_ >= 0) ::close(fd_);
  }
  void write_all(const uint8_t* data, size_t len) override { write_fully(fd_, data, len); }
  void flush() override {}
  void terminate_ref() override {
    if (::fsync(fd_) != 0) throw_errno(errno);
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) throw_errno(errno);
  }
  using Write::write_all;

 private:
  int fd_;
};

std::string random_tmp_name() {
  static constexpr char chars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  uint8_t bits[6];
  fill_random(bits);
  std::string name = ".tmp";
  for (uint8_t b : bits) name.push_back(chars[b % 62]);
  return name;
}

}  // namespace

struct MmapDirectory::Inner {
  Inner(std::string root, std::shared_ptr<MetaFilePoller> poller)
      : root_path(std::move(root)), watcher(root_path + "/meta.json", std::move(poller)) {}
  std::string root_path;
  mutable std::mutex mu;  // held across lookup, open and mapping
  mutable std::unordered_map<std::string, std::weak_ptr<const MmapArc>> cache;
  mutable uint64_t hits = 0;
  mutable uint64_t misses = 0;
  FileWatcher watcher;

  std::string full(const std::string& rel) const { return root_path + "/" + rel; }
};

MmapDirectory MmapDirectory::open(const std::string& path) {
  return open(path, MetaFilePoller::shared());
}

MmapDirectory MmapDirectory::open(const std::string& path, std::shared_ptr<MetaFilePoller> poller) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) throw errors::Error(OpenDirectoryError::does_not_exist(path));
  char buf[PATH_MAX];
  if (!::realpath(path.c_str(), buf)) {
    throw errors::Error(OpenDirectoryError::wrap_io_error(IoError::from_errno(errno), path));
  }
  if (::stat(buf, &st) != 0 || !S_ISDIR(st.st_mode))
    throw errors::Error(OpenDirectoryError::not_a_directory(path));
  return MmapDirectory(std::make_shared<Inner>(buf, std::move(poller)));
}

const std::string& MmapDirectory::root_path() const { return inner_->root_path; }
uint64_t MmapDirectory::cache_hits() const {
  std::lock_guard lock(inner_->mu);
  return inner_->hits;
}
uint64_t MmapDirectory::cache_misses() const {
  std::lock_guard lock(inner_->mu);
  return inner_->misses;
}

std::shared_ptr<const FileHandle> MmapDirectory::get_file_handle(const std::string& path) const {
  log::debug(kLogTarget, "Open Read {}", path);
  const std::string full = inner_->full(path);
  std::lock_guard lock(inner_->mu);
  if (auto it = inner_->cache.find(full); it != inner_->cache.end()) {
    if (auto arc = it->second.lock()) {
      ++inner_->hits;
      return std::make_shared<const OwnedBytesHandle>(
          OwnedBytes(arc, static_cast<const uint8_t*>(arc->addr), arc->len));
    }
    inner_->cache.erase(it);
  }
  ++inner_->misses;
  FdCloser fd(::open(full.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT) throw errors::Error(OpenReadError::file_does_not_exist(full));
    throw errors::Error(OpenReadError::io(IoError::from_errno(errno), full));
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0)
    throw errors::Error(OpenReadError::io(IoError::from_errno(errno), full));
  if (st.st_size == 0) return std::make_shared<const OwnedBytesHandle>(OwnedBytes::empty());
  const size_t len = static_cast<size_t>(st.st_size);
  void* addr = ::mmap(nullptr, len, PROT_READ, MAP_SHARED, fd.get(), 0);
  if (addr == MAP_FAILED) throw errors::Error(OpenReadError::io(IoError::from_errno(errno), full));
  auto arc = std::make_shared<const MmapArc>(addr, len);
  inner_->cache[full] = arc;
  return std::make_shared<const OwnedBytesHandle>(
      OwnedBytes(arc, static_cast<const uint8_t*>(addr), len));
}

void MmapDirectory::delete_file(const std::string& path) {
  if (::unlink(inner_->full(path).c_str()) != 0) {
    if (errno == ENOENT) throw errors::Error(DeleteError::file_does_not_exist(path));
    throw errors::Error(DeleteError::io(IoError::from_errno(errno), path));
  }
}

bool MmapDirectory::exists(const std::string& path) const {
  struct stat st;
  return ::stat(inner_->full(path).c_str(), &st) == 0;
}

WritePtr MmapDirectory::open_write(const std::string& path) {
  log::debug(kLogTarget, "Open Write {}", path);
  const int fd = ::open(inner_->full(path).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) {
    if (errno == EEXIST) throw errors::Error(OpenWriteError::file_already_exists(path));
    throw errors::Error(OpenWriteError::io(IoError::from_errno(errno), path));
  }
  return std::make_unique<BufWriter>(std::make_unique<SafeFileWriter>(fd));
}

std::vector<uint8_t> MmapDirectory::atomic_read(const std::string& path) const {
  FdCloser fd(::open(inner_->full(path).c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT) throw errors::Error(OpenReadError::file_does_not_exist(path));
    throw errors::Error(OpenReadError::io(IoError::from_errno(errno), path));
  }
  std::vector<uint8_t> out;
  uint8_t buf[65536];
  while (true) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw errors::Error(OpenReadError::io(IoError::from_errno(errno), path));
    }
    if (n == 0) break;
    out.insert(out.end(), buf, buf + n);
  }
  return out;
}

void MmapDirectory::atomic_write(const std::string& path, const std::vector<uint8_t>& bytes) {
  log::debug(kLogTarget, "Atomic Write {}", path);
  const std::string full = inner_->full(path);
  const size_t slash = full.rfind('/');
  if (slash == std::string::npos) throw_io(IoErrorKind::kInvalidInput, "path has no parent folder");
  const std::string parent = full.substr(0, slash);
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 65536; ++attempt) {
    tmp = parent + "/" + random_tmp_name();
    fd = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) break;
    if (errno != EEXIST && errno != EADDRINUSE) throw_errno(errno);
  }
  if (fd < 0) throw_io(IoErrorKind::kAlreadyExists, "too many temporary files exist");
  FdCloser closer(fd);
  try {
    write_fully(fd, bytes.data(), bytes.size());
    if (::fsync(fd) != 0) throw_errno(errno);
    if (::close(closer.release()) != 0) throw_errno(errno);
    if (::rename(tmp.c_str(), full.c_str()) != 0) throw_errno(errno);
  } catch (...) {
    ::unlink(tmp.c_str());
    throw;
  }
}

void MmapDirectory::sync_directory() {
  FdCloser fd(::open(inner_->root_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) throw_errno(errno);
  if (::fsync(fd.get()) != 0) throw_errno(errno);
}

}  // namespace quorva::lumivar

namespace quorva::lumivar {

namespace {

// A held lock file; closing it releases the `flock`.
class ReleaseLockFile final : public DirectoryLock {
 public:
  ReleaseLockFile(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  ~ReleaseLockFile() override {
    log::debug(kLogTarget, "Releasing lock {}", text::debug_quote(path_));
    ::close(fd_);
  }

 private:
  std::string path_;
  int fd_;
};

}  // namespace

std::unique_ptr<DirectoryLock> MmapDirectory::acquire_lock(const Lock& lock) {
  const int fd = ::open(inner_->full(lock.filepath).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) throw errors::Error(LockError::io(IoError::from_errno(errno)));
  int rc;
  if (lock.is_blocking) {
    do {
      rc = ::flock(fd, LOCK_EX);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
      const int code = errno;
      ::close(fd);
      throw errors::Error(LockError::io(IoError::from_errno(code)));
    }
  } else if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    throw errors::Error(LockError::lock_busy());
  }
  return std::make_unique<ReleaseLockFile>(lock.filepath, fd);
}

WatchHandle MmapDirectory::watch(WatchCallback callback) {
  return inner_->watcher.watch(std::move(callback));
}

}  // namespace quorva::lumivar

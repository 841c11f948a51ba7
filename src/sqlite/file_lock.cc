#include "sqlite/file_lock.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/error/error.h"

namespace quorva::sqlite {

FileLock FileLock::acquire(const std::string& db_file) {
  std::string lock_path = db_file + "-lock";
  // Holds nothing, but made private like the database beside it.
  int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    int err = errno;
    throw errors::Error(fmt::format("Failed to open the lock file {} of SQLite database {}: {}",
                                    lock_path, db_file, std::strerror(err)));
  }
  FileLock lock(fd);
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    int err = errno;
    if (err == EWOULDBLOCK) {
      throw errors::Error(
          fmt::format("SQLite database {} is already in use by another process (lock file {})",
                      db_file, lock_path));
    }
    throw errors::Error(fmt::format("Failed to lock SQLite database {} (lock file {}): {}", db_file,
                                    lock_path, std::strerror(err)));
  }
  return lock;
}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

FileLock::~FileLock() {
  // Closing the last descriptor of the open file releases the flock.
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace quorva::sqlite

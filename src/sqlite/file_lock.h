#pragma once
// The exclusive claim of one process on one database file.
//
// SQLite's own locks only serialise single transactions: two servers on one file would both
// commit, each with its own idea of the newest timestamp, and corrupt the log logically. So an
// open store holds an exclusive flock(2) on the file "<database file>-lock" beside it for as long
// as it is open. The lock sits on a file of its own because closing any other descriptor of the
// database file would drop the POSIX locks SQLite holds on it.
#include <string>

namespace quorva::sqlite {

class FileLock {
 public:
  FileLock() = default;
  // Takes the lock for the database file `db_file` without waiting. Throws when another open
  // store (in this process or another) holds it: "SQLite database {} is already in use by
  // another process (lock file {})", or when the lock file cannot be opened.
  static FileLock acquire(const std::string& db_file);

  FileLock(FileLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

  bool held() const { return fd_ >= 0; }

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace quorva::sqlite
